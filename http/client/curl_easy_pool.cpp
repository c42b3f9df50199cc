#include "http/client/curl_easy_pool.hpp"

namespace vantrel::http {

CurlEasyPool::~CurlEasyPool() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* CurlEasyPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void CurlEasyPool::release(CURL* easy) {
  if (easy == nullptr) return;
  // A reset keeps the handle's share, which could then not be cleaned up
  // while the handle waits here.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  // Reset outside the lock; it keeps the handle's buffers, not its options.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace vantrel::http
