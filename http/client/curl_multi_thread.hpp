#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vantrel::http {

// One libcurl multi handle and the one thread that drives it. Other threads
// hand it prepared easy handles and cancellations through a queue; the
// thread runs the transfers and calls each one's completion when libcurl is
// done with it.
class CurlMultiThread {
 public:
  // Called on the multi thread once the easy handle is out of the multi
  // handle: with libcurl's result, or kCanceled. Must not block.
  using Completion = std::move_only_function<void(CURLcode)>;

  // The result a canceled transfer completes with.
  static constexpr CURLcode kCanceled = CURLE_ABORTED_BY_CALLBACK;

  explicit CurlMultiThread(std::size_t maxIdleConnections);
  // Completes every transfer still queued or running with kCanceled.
  ~CurlMultiThread();
  CurlMultiThread(const CurlMultiThread&) = delete;
  CurlMultiThread& operator=(const CurlMultiThread&) = delete;

  // Queues a transfer. The easy handle must stay alive and untouched until
  // `done` has been called. Returns the transfer's id for `cancel`.
  std::uint64_t start(CURL* easy, Completion done);

  // Ends the transfer if it is still running; it then completes with
  // kCanceled. An unknown or finished id is ignored.
  void cancel(std::uint64_t id);

  // The share handle every easy handle of this thread should use (TLS
  // sessions), or null when libcurl could not make one.
  CURLSH* share() const { return share_; }

 private:
  struct Start {
    std::uint64_t id;
    CURL* easy;
    Completion done;
  };
  struct Cancel {
    std::uint64_t id;
  };
  using Command = std::variant<Start, Cancel>;
  struct Running {
    CURL* easy;
    Completion done;
  };

  void run();
  bool drainCommands();  // false once stopping
  void finishDone();
  void finish(std::uint64_t id, CURLcode result);

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex shareMutex_;

  std::mutex mutex_;  // guards queue_, stopping_
  std::vector<Command> queue_;
  bool stopping_ = false;
  std::uint64_t nextId_ = 1;

  std::unordered_map<std::uint64_t, Running> running_;  // multi thread only
  std::thread thread_;
};

}  // namespace vantrel::http
