/*
 * Handles UTF-8 text for the join form by finding where code points start and cutting only at
 * those positions. Counting and cutting share boundaries, which tolerates invalid bytes, while
 * is_printable_text decodes strictly and gives up at the first invalid sequence. JoinForm builds
 * on both: its edits change the field that focus selects, except paste_code, which targets the
 * code field, and shown derives a display string without changing what is stored.
 */
#include "app/text_input.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace veltrane {
namespace {

// Decodes to code points; returns false on the first invalid sequence.
bool decode(std::string_view utf8, std::vector<UChar32>& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    out.push_back(c);
  }
  return true;
}

// Byte offsets of every code point start, plus the end; invalid bytes count as one unit each so
// cutting never splits a valid sequence.
std::vector<std::size_t> boundaries(std::string_view utf8) {
  // The bytes 61 C3 A9 give {0, 1, 3}: two code points and the end. An empty text gives just {0},
  // so the list is never empty and its size minus one is the count.
  std::vector<std::size_t> starts;
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    starts.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
  }
  starts.push_back(utf8.size());
  return starts;
}

bool printable(UChar32 c) {
  // ICU classes the ASCII space as a space separator, so it must pass before the switch refuses
  // that class.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::size_t code_point_count(std::string_view utf8) { return boundaries(utf8).size() - 1; }

std::string first_code_points(std::string_view utf8, std::size_t count) {
  auto starts = boundaries(utf8);
  if (count + 1 >= starts.size()) return std::string(utf8);
  return std::string(utf8.substr(0, starts[count]));
}

std::string last_code_points(std::string_view utf8, std::size_t count) {
  auto starts = boundaries(utf8);
  std::size_t total = starts.size() - 1;
  // This guard keeps total - count from wrapping below zero. With 3 code points and a count of 2,
  // the cut starts at starts[1].
  if (count >= total) return std::string(utf8);
  return std::string(utf8.substr(starts[total - count]));
}

std::string drop_last_code_point(std::string_view utf8) {
  auto starts = boundaries(utf8);
  if (starts.size() < 2) return {};
  return std::string(utf8.substr(0, starts[starts.size() - 2]));
}

bool is_printable_text(std::string_view utf8) {
  std::vector<UChar32> points;
  if (!decode(utf8, points)) return false;
  for (UChar32 c : points) {
    if (!printable(c)) return false;
  }
  return true;
}

std::string clean_clipboard_text(std::string_view bytes) {
  std::string out;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    // A NUL decodes to 0, not to a negative value, so it is kept here; the trim below removes NULs
    // at the ends and leaves inner ones.
    if (c >= 0) out.append(bytes.substr(start, i - start));
  }
  std::size_t first = out.find_first_not_of('\0');
  if (first == std::string::npos) return {};
  std::size_t last = out.find_last_not_of('\0');
  return out.substr(first, last - first + 1);
}

bool JoinForm::type(std::string_view text) {
  if (!is_printable_text(text)) return false;
  std::size_t limit = focus == NAME ? NAME_LIMIT : FIELD_LIMIT;
  // The limit covers old and new text together: a name of 10 characters plus 5 typed ones keeps
  // the first 2 of the 5.
  fields[focus] = first_code_points(fields[focus] + std::string(text), limit);
  return true;
}

void JoinForm::backspace() { fields[focus] = drop_last_code_point(fields[focus]); }

void JoinForm::next_field() { focus = (focus + 1) % 3; }

void JoinForm::paste_append(std::string_view clipboard) {
  fields[focus] = first_code_points(fields[focus] + std::string(clipboard), FIELD_LIMIT);
}

void JoinForm::paste_code(std::string_view clipboard) {
  fields[CODE] = first_code_points(clipboard, FIELD_LIMIT);
}

std::string JoinForm::shown(int field, bool caret) const {
  std::string text = fields[field];
  if (field == CODE) {
    std::size_t count = code_point_count(text);
    // A code of 60 characters shows as 48 stars, so the box does not tell lengths above
    // CODE_MASK_LIMIT apart.
    text = std::string(count < CODE_MASK_LIMIT ? count : CODE_MASK_LIMIT, '*');
  }
  text = last_code_points(text, SHOWN_LIMIT);
  // Added after the cut, so the caret never pushes out a character; the result can be one longer
  // than SHOWN_LIMIT.
  if (caret) text += "|";
  return text;
}

}  // namespace veltrane
