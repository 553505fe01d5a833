#include "platform/text_locale.h"

#include <clocale>
#include <cstring>
#include <initializer_list>

#if __has_include(<langinfo.h>)
#include <langinfo.h>
#define VELTRANE_HAS_LANGINFO 1
#endif

namespace veltrane {

namespace {
bool character_type_is_utf8() {
#ifdef VELTRANE_HAS_LANGINFO
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
#else
  return true;  // the system's own text interfaces are Unicode already
#endif
}
}  // namespace

bool use_utf8_text() {
  // The user's own choice first; a desktop set to a non-UTF-8 language still gets UTF-8 titles.
  if (std::setlocale(LC_CTYPE, "") != nullptr && character_type_is_utf8()) return true;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr && character_type_is_utf8()) return true;
  }
  return character_type_is_utf8();
}

}  // namespace veltrane
