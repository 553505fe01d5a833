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

// The options every request of the session starts from: `url`, libcurl's message into
// `error_buffer`, no signals (worker threads), http and https only, no redirect followed, and
// HTTP/1.1 pinned: a chunked body needs it, and the wire format is HTTP/1.1 framing.
inline void base_options(CURL* h, const std::string& url, char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
}

// Appends one header line; the list keeps its earlier lines if memory runs out.
inline void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw Error("Out of memory building a request");
  list.release();
  list.reset(grown);
}

}  // namespace veltrane
