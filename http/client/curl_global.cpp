#include "http/client/curl_global.hpp"

#include <curl/curl.h>

namespace vantrel::http {

bool initCurl() {
  // curl_global_init is not thread-safe in every build of libcurl; a static
  // local makes the first caller do it and the others wait.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

namespace {
// Runs during static initialization, before main starts any thread.
[[maybe_unused]] const bool kInitializedBeforeMain = initCurl();
}  // namespace

}  // namespace vantrel::http
