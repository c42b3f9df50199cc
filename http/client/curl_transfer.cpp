#include "http/client/curl_transfer.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "http/client/exchange.hpp"
#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

bool sameName(std::string_view a, std::string_view b) { return equalsIgnoreCaseAscii(a, b); }

long toLong(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<CurlEasyPool> pool)
    : pool_(std::move(pool)), easy_(pool_->acquire()) {}

CurlTransfer::~CurlTransfer() {
  // The reset in release() drops the handle's pointer to the header list.
  pool_->release(easy_);
  if (headerList_ != nullptr) curl_slist_free_all(headerList_);
}

std::expected<void, std::string> CurlTransfer::configure(const HopSettings& settings) {
  if (easy_ == nullptr) return std::unexpected("curl_easy_init failed");

  std::vector<std::string> lines;
  const auto given = [&](std::string_view name) {
    return std::ranges::any_of(settings.headers,
                               [&](const auto& header) { return sameName(header.first, name); });
  };
  for (const auto& [name, value] : settings.headers) {
    if (!isHeaderName(name)) return std::unexpected("invalid header field name \"" + name + "\"");
    if (!isHeaderValue(value))
      return std::unexpected("invalid header field value for \"" + name + "\"");
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds "Accept: */*" and, for a POST, a form Content-Type and
  // perhaps "Expect"; an empty header of that name keeps them out.
  if (!given("Accept")) lines.emplace_back("Accept:");
  const bool post = settings.method == "POST";
  if (post && settings.formBody.empty() && !given("Content-Type")) {
    lines.emplace_back("Content-Type:");
  }
  if (post) lines.emplace_back("Expect:");
  // Through a proxy libcurl would add this obsolete header of its own.
  if (!settings.proxy.empty() && !given("Proxy-Connection"))
    lines.emplace_back("Proxy-Connection:");
  for (const auto& line : lines) {
    curl_slist* appended = curl_slist_append(headerList_, line.c_str());
    if (appended == nullptr) return std::unexpected("out of memory for headers");
    headerList_ = appended;
  }

  const std::string method(settings.method);
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, settings.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);  // the caller's path goes out as given
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_USERAGENT, userAgent().data());
  set(CURLOPT_HTTPHEADER, headerList_);
  // Both set, so that libcurl never looks at the environment itself.
  set(CURLOPT_PROXY, settings.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_TIMEOUT_MS, toLong(settings.timeout));
  set(CURLOPT_CONNECTTIMEOUT_MS, toLong(settings.connectTimeout));
  if (settings.tcpKeepAlive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcpKeepAlive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcpKeepAlive.count()));
  }
  if (settings.share != nullptr) set(CURLOPT_SHARE, settings.share);
  maxBodyBytes_ = settings.maxBodyBytes;
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_ERRORBUFFER, errorBuffer_);
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (post) {
    // A form body with libcurl's own form Content-Type, or an empty body:
    // "Content-Length: 0" and nothing else.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(settings.formBody.size()));
    set(CURLOPT_COPYPOSTFIELDS, settings.formBody.empty() ? "" : settings.formBody.data());
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  return {};
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  const std::size_t bytes = size * count;
  const std::size_t limit = transfer->maxBodyBytes_;
  // libcurl hands over decoded bytes a buffer at a time, so a compressed
  // answer is stopped here too before it is decoded any further.
  if (limit != 0 && bytes > limit - transfer->body_.size()) {
    transfer->bodyOverLimit_ = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  try {
    if (transfer->body_.empty()) {
      // One allocation for an answer of known length (a lower bound when it
      // is compressed), within reason.
      curl_off_t length = -1;
      curl_easy_getinfo(transfer->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      curl_off_t maxReserve = curl_off_t{64} << 20;
      if (limit != 0) maxReserve = std::min(maxReserve, static_cast<curl_off_t>(limit));
      if (length > 0)
        transfer->body_.reserve(static_cast<std::size_t>(std::min(length, maxReserve)));
    }
    transfer->body_.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return bytes;
}

long CurlTransfer::status() const {
  long status = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::string> CurlTransfer::location() const {
  curl_header* header = nullptr;
  if (easy_ == nullptr ||
      curl_easy_header(easy_, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr) {
    return std::nullopt;
  }
  return std::string(header->value);
}

std::vector<std::string> CurlTransfer::headerValues(const std::string& name) const {
  std::vector<std::string> values;
  curl_header* header = nullptr;
  if (easy_ == nullptr ||
      curl_easy_header(easy_, name.c_str(), 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr) {
    return values;
  }
  values.emplace_back(header->value);
  for (std::size_t index = 1; index < header->amount; ++index) {
    curl_header* more = nullptr;
    if (curl_easy_header(easy_, name.c_str(), index, CURLH_HEADER, -1, &more) == CURLHE_OK &&
        more != nullptr) {
      values.emplace_back(more->value);
    }
  }
  return values;
}

std::string CurlTransfer::failureText(CURLcode result) const {
  if (errorBuffer_[0] != '\0') return errorBuffer_;
  return curl_easy_strerror(result);
}

}  // namespace vantrel::http
