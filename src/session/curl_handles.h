#pragma once
// Owning handles for libcurl objects, shared by the session's HTTP clients.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/error.h"

namespace veltrane {

inline constexpr const char* USER_AGENT = "veltrane-client";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Appends one header line; the list keeps its earlier lines if memory runs out.
inline void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw Error("Out of memory building a request");
  list.release();
  list.reset(grown);
}

}  // namespace veltrane
