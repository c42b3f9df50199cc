#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::cache {

// What the callers waiting on a run receive when the run's coroutine was
// destroyed before the work finished, so that it never gave an outcome.
class AbandonedRun : public std::runtime_error {
 public:
  AbandonedRun() : std::runtime_error("the shared run ended without an outcome") {}
};

// Lets concurrent callers with one key share one run of the work. A caller that
// finds a run under way for its key suspends (no thread is held) until the run
// ends and then receives the same result. The key is released when the run
// ends, whatever ends it; an exception of the run is rethrown to every caller.
//
// A waiting caller whose own coroutine is cancelled leaves at once with
// boost::system::system_error(operation_aborted); the run goes on for the
// others. Cancelling the caller that carries out the run cancels the work,
// and the waiters then receive whatever the work ended with.
template <class V>
class CoalescingGroup {
 public:
  CoalescingGroup() = default;
  CoalescingGroup(const CoalescingGroup&) = delete;
  CoalescingGroup& operator=(const CoalescingGroup&) = delete;

  // `work` is a callable returning boost::asio::awaitable<V>; it is called
  // only by the caller that starts the run, and lives in that caller's frame
  // until the run ends.
  template <class Work>
  boost::asio::awaitable<V> run(std::string key, Work work);

  // How many keys have a run under way.
  std::size_t inFlight() const;

  // How many callers wait on the run under way for `key`.
  std::size_t waiting(std::string_view key) const;

 private:
  using Signature = void(std::exception_ptr, std::optional<V>);

  // One suspended caller: its completion handler behind a small type-erased
  // holder, since handlers of different coroutines differ in type.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Hands the outcome to the caller on its own executor, never inline.
    virtual void complete(std::exception_ptr error, std::optional<V> value) = 0;
    std::uint64_t id = 0;
  };

  template <class Handler, class Executor>
  class HeldWaiter;

  struct Run {
    std::mutex mutex;  // guards everything below
    bool done = false;
    std::exception_ptr error;
    std::optional<V> value;
    std::uint64_t nextWaiterId = 0;
    std::vector<std::unique_ptr<Waiter>> waiters;
  };

  class CancelWait;
  class Join;
  class Finisher;

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  // The run under way for `key`, registered anew when there is none; the
  // flag tells whether the caller registered it and so carries it out.
  std::pair<std::shared_ptr<Run>, bool> enter(const std::string& key);
  void release(const std::string& key, const std::shared_ptr<Run>& run) noexcept;

  mutable std::mutex mutex_;  // guards runs_, held only for map operations
  std::unordered_map<std::string, std::shared_ptr<Run>, KeyHash, std::equal_to<>> runs_;
};

template <class V>
template <class Handler, class Executor>
class CoalescingGroup<V>::HeldWaiter final : public CoalescingGroup<V>::Waiter {
 public:
  HeldWaiter(Handler handler, const Executor& fallback)
      : handler_(std::move(handler)),
        executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                      boost::asio::execution::outstanding_work.tracked)) {}

  Handler& handler() { return handler_; }

  void complete(std::exception_ptr error, std::optional<V> value) override {
    boost::asio::post(executor_,
                      [handler = std::move(handler_), error, value = std::move(value)]() mutable {
                        auto slot = boost::asio::get_associated_cancellation_slot(handler);
                        if (slot.is_connected()) slot.clear();
                        std::move(handler)(error, std::move(value));
                      });
  }

 private:
  Handler handler_;
  // Keeps the caller's executor from running out of work while it waits.
  decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>(), std::declval<Executor>()),
      boost::asio::execution::outstanding_work.tracked)) executor_;
};

// Installed in a waiter's cancellation slot: takes the waiter out of the run
// and completes it with operation_aborted, unless the run got there first.
template <class V>
class CoalescingGroup<V>::CancelWait {
 public:
  CancelWait(std::weak_ptr<Run> run, std::uint64_t id) : run_(std::move(run)), id_(id) {}

  void operator()(boost::asio::cancellation_type type) {
    if ((type &
         (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
          boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
      return;
    }
    const auto run = run_.lock();
    if (!run) return;
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(run->mutex);
      auto& waiters = run->waiters;
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if ((*it)->id == id_) {
          waiter = std::move(*it);
          waiters.erase(it);
          break;
        }
      }
    }
    if (!waiter) return;
    waiter->complete(std::make_exception_ptr(boost::system::system_error(
                         boost::asio::error::operation_aborted, "waiting for a shared run")),
                     std::nullopt);
  }

 private:
  std::weak_ptr<Run> run_;
  std::uint64_t id_;
};

// The initiation of a waiter's suspension.
template <class V>
class CoalescingGroup<V>::Join {
 public:
  template <class Executor>
  Join(std::shared_ptr<Run> run, Executor fallback)
      : run_(std::move(run)), fallback_(std::move(fallback)) {}

  template <class Handler>
  void operator()(Handler&& handler) const {
    using Held = HeldWaiter<std::decay_t<Handler>, boost::asio::any_io_executor>;
    auto waiter = std::make_unique<Held>(std::forward<Handler>(handler), fallback_);
    std::unique_lock lock(run_->mutex);
    if (run_->done) {
      // The run ended between finding it and getting here.
      std::exception_ptr error = run_->error;
      std::optional<V> value = run_->value;
      lock.unlock();
      waiter->complete(std::move(error), std::move(value));
      return;
    }
    waiter->id = run_->nextWaiterId++;
    auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler());
    if (slot.is_connected()) {
      slot.template emplace<CancelWait>(std::weak_ptr<Run>(run_), waiter->id);
    }
    run_->waiters.push_back(std::move(waiter));
  }

 private:
  std::shared_ptr<Run> run_;
  boost::asio::any_io_executor fallback_;
};

// Ends a run exactly once: releases the key and hands the outcome to every
// waiter. If the runner's frame is destroyed before the work finished, the
// waiters receive AbandonedRun.
template <class V>
class CoalescingGroup<V>::Finisher {
 public:
  Finisher(CoalescingGroup& group, const std::string& key, std::shared_ptr<Run> run)
      : group_(group), key_(key), run_(std::move(run)) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  ~Finisher() {
    if (!finished_) finish(std::make_exception_ptr(AbandonedRun()), std::nullopt);
  }

  void finish(std::exception_ptr error, const std::optional<V>& value) noexcept {
    finished_ = true;
    group_.release(key_, run_);
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(run_->mutex);
      run_->done = true;
      run_->error = error;
      try {
        run_->value = value;
      } catch (...) {
        run_->error = std::current_exception();
      }
      waiters.swap(run_->waiters);
    }
    // Nothing writes the outcome once the run is done, so it is read unlocked.
    for (auto& waiter : waiters) {
      try {
        waiter->complete(run_->error, run_->error ? std::optional<V>() : run_->value);
      } catch (...) {
        // Out of memory while handing over: the waiter's handler is
        // destroyed with its holder, which ends the waiting coroutine.
      }
    }
  }

 private:
  CoalescingGroup& group_;
  const std::string& key_;
  std::shared_ptr<Run> run_;
  bool finished_ = false;
};

template <class V>
std::pair<std::shared_ptr<typename CoalescingGroup<V>::Run>, bool> CoalescingGroup<V>::enter(
    const std::string& key) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = runs_.try_emplace(key);
  if (inserted) {
    try {
      it->second = std::make_shared<Run>();
    } catch (...) {
      runs_.erase(it);
      throw;
    }
  }
  return {it->second, inserted};
}

template <class V>
void CoalescingGroup<V>::release(const std::string& key, const std::shared_ptr<Run>& run) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(key);
  if (it != runs_.end() && it->second == run) runs_.erase(it);
}

template <class V>
std::size_t CoalescingGroup<V>::inFlight() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

template <class V>
std::size_t CoalescingGroup<V>::waiting(std::string_view key) const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(key);
    if (it == runs_.end()) return 0;
    run = it->second;
  }
  std::lock_guard lock(run->mutex);
  return run->waiters.size();
}

template <class V>
template <class Work>
boost::asio::awaitable<V> CoalescingGroup<V>::run(std::string key, Work work) {
  auto [run, runner] = enter(key);
  if (!runner) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<V> value =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
            Join(std::move(run), executor), boost::asio::use_awaitable);
    co_return std::move(*value);
  }

  Finisher finisher(*this, key, run);
  std::exception_ptr error;
  std::optional<V> value;
  try {
    value.emplace(co_await work());
  } catch (...) {
    error = std::current_exception();
  }
  finisher.finish(error, value);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace vantrel::cache
