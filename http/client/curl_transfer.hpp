#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client/curl_easy_pool.hpp"

namespace vantrel::http {

// The settings of one request of an exchange (one hop of a redirect chain).
struct HopSettings {
  std::string_view method;
  std::string url;
  std::string_view formBody;  // of a POST; copied into the handle
  std::vector<std::pair<std::string, std::string>> headers;
  std::string proxy;                            // "" for a direct connection
  std::chrono::milliseconds timeout{0};         // 0: none
  std::chrono::milliseconds connectTimeout{0};  // includes the TLS handshake
  std::chrono::seconds tcpKeepAlive{0};         // 0: off
  std::size_t maxBodyBytes = 0;                 // decoded; 0: no limit
  CURLSH* share = nullptr;
};

// One libcurl easy handle set up for one request, with the answer's body
// and its error text. Neither copied nor moved: libcurl keeps pointers into
// it while the transfer runs.
class CurlTransfer {
 public:
  // Takes a handle from `pool` and gives it back when destroyed.
  explicit CurlTransfer(std::shared_ptr<CurlEasyPool> pool);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Sets the handle up; an error names what could not be set.
  std::expected<void, std::string> configure(const HopSettings& settings);

  CURL* easy() const { return easy_; }

  // After the transfer: the status of the answer (0 when none arrived), the
  // answer's Location header, the decoded body read so far, whether the
  // transfer was stopped for a body over the limit, and the text of a
  // failure.
  long status() const;
  std::optional<std::string> location() const;
  // Every value of the answer's header `name`, in the order received.
  std::vector<std::string> headerValues(const std::string& name) const;
  std::string takeBody() { return std::move(body_); }
  bool bodyOverLimit() const { return bodyOverLimit_; }
  std::string failureText(CURLcode result) const;

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

  std::shared_ptr<CurlEasyPool> pool_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::string body_;
  std::size_t maxBodyBytes_ = 0;
  bool bodyOverLimit_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace vantrel::http
