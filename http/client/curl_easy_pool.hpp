#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace vantrel::http {

// Idle libcurl easy handles kept for the next transfer: a new handle costs
// several large allocations, a reset one none.
class CurlEasyPool {
 public:
  explicit CurlEasyPool(std::size_t maxIdle) : maxIdle_(maxIdle) {}
  ~CurlEasyPool();
  CurlEasyPool(const CurlEasyPool&) = delete;
  CurlEasyPool& operator=(const CurlEasyPool&) = delete;

  // A handle with every option at its default, or null when libcurl cannot
  // make one.
  CURL* acquire();

  // Takes a handle back once no multi handle holds it.
  void release(CURL* easy);

 private:
  const std::size_t maxIdle_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace vantrel::http
