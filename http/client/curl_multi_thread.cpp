#include "http/client/curl_multi_thread.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "http/client/curl_global.hpp"

namespace vantrel::http {
namespace {

// libcurl asks the share handle's owner for one lock per kind of data.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[data].unlock();
}

ShareLocks& shareLocks() {
  // One set for all share handles: lock scopes are short and never nested.
  static ShareLocks locks;
  return locks;
}

void* idToPrivate(std::uint64_t id) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

}  // namespace

CurlMultiThread::CurlMultiThread(std::size_t maxIdleConnections) {
  initCurl();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    // Without a multi handle nothing can be sent; every start then fails.
    std::fputs("vantrel: curl_multi_init failed\n", stderr);
  } else {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdleConnections));
  }
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &shareLocks());
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  thread_ = std::thread([this] { run(); });
}

CurlMultiThread::~CurlMultiThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  thread_.join();
  // The thread has left; what it did not finish ends here.
  for (auto& command : queue_) {
    if (auto* start = std::get_if<Start>(&command)) {
      running_.emplace(start->id, Running{start->easy, std::move(start->done)});
    }
  }
  queue_.clear();
  while (!running_.empty()) finish(running_.begin()->first, kCanceled);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

std::uint64_t CurlMultiThread::start(CURL* easy, Completion done) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    queue_.emplace_back(Start{id, easy, std::move(done)});
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  return id;
}

void CurlMultiThread::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(Cancel{id});
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

bool CurlMultiThread::drainCommands() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    commands.swap(queue_);
  }
  for (auto& command : commands) {
    if (auto* start = std::get_if<Start>(&command)) {
      running_.emplace(start->id, Running{start->easy, std::move(start->done)});
      curl_easy_setopt(start->easy, CURLOPT_PRIVATE, idToPrivate(start->id));
      const CURLMcode added =
          multi_ == nullptr ? CURLM_BAD_HANDLE : curl_multi_add_handle(multi_, start->easy);
      if (added != CURLM_OK) {
        // Not in the multi handle: finish() must not remove it.
        auto node = running_.extract(start->id);
        node.mapped().done(CURLE_FAILED_INIT);
      }
    } else {
      finish(std::get<Cancel>(command).id, kCanceled);
    }
  }
  return true;
}

void CurlMultiThread::finish(std::uint64_t id, CURLcode result) {
  auto node = running_.extract(id);
  if (node.empty()) return;
  if (multi_ != nullptr) curl_multi_remove_handle(multi_, node.mapped().easy);
  node.mapped().done(result);
}

void CurlMultiThread::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* privateData = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
    // Read the result before finish() removes the handle: the message is
    // owned by the multi handle and invalid after that.
    const CURLcode result = message->data.result;
    finish(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(privateData)), result);
  }
}

void CurlMultiThread::run() {
  while (drainCommands()) {
    if (multi_ == nullptr) {
      // Nothing to drive; wait for commands (each one fails) or the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int stillRunning = 0;
    curl_multi_perform(multi_, &stillRunning);
    finishDone();
    // Sleeps until a socket is ready, libcurl's next timeout, or a wakeup
    // from start(), cancel() or the destructor.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace vantrel::http
