#include "http/wire/draining_read.hpp"

#include <cstdint>

#if defined(VANTREL_DRAINING_READ)
namespace vantrel::http::draining_read_detail {
namespace {

// The registration keeps its reactor and what it knows of the descriptor in
// private members. Naming a member in an explicit instantiation is exempt
// from access checking, and the friend defined there hands out a pointer to
// it. An explicit instantiation may appear once in a program, hence here
// rather than in the header.
using State = ad::epoll_reactor::descriptor_state;
#define VANTREL_EXPOSE_MEMBER(tag, type, name)            \
  struct tag {};                                          \
  type State::*memberOf(tag);                             \
  template <type State::*Pointer>                         \
  struct Expose##tag {                                    \
    friend type State::*memberOf(tag) { return Pointer; } \
  };                                                      \
  template struct Expose##tag<&State::name>;

using Reactor = ad::epoll_reactor*;
using Mutex = ad::conditionally_enabled_mutex;
using Speculative = bool[ad::epoll_reactor::max_ops];
VANTREL_EXPOSE_MEMBER(ReactorTag, Reactor, reactor_)
VANTREL_EXPOSE_MEMBER(MutexTag, Mutex, mutex_)
VANTREL_EXPOSE_MEMBER(RegisteredTag, std::uint32_t, registered_events_)
VANTREL_EXPOSE_MEMBER(SpeculativeTag, Speculative, try_speculative_)
#undef VANTREL_EXPOSE_MEMBER

// The reactor tries a read at once unless the last one it performed found
// the socket drained; an event from the poller sets it trying again.
bool& mayHaveMore(State& state) {
  return (state.*memberOf(SpeculativeTag{}))[ad::epoll_reactor::read_op];
}

// A socket that is not open has none.
State* registrationOf(tcp::socket& socket) {
  return (socket.*ImplOf::member()).get_implementation().reactor_data_;
}

}  // namespace

ad::reactor& registeredReactor(ad::reactor::per_descriptor_data registration) {
  return *(registration->*memberOf(ReactorTag{}));
}

void noteReadOutcome(ad::reactor::per_descriptor_data registration, bool drained) {
  if (registration == nullptr) return;
  State& state = *registration;
  const Mutex::scoped_lock lock(state.*memberOf(MutexTag{}));
  // As the reactor's own first try does: a descriptor it does not poll
  // keeps being tried.
  if (drained && state.*memberOf(RegisteredTag{}) == 0) return;
  mayHaveMore(state) = !drained;
}

}  // namespace vantrel::http::draining_read_detail
#endif

namespace vantrel::http {

bool drainedSinceLastRead(boost::asio::ip::tcp::socket& socket) {
#if defined(VANTREL_DRAINING_READ)
  using namespace draining_read_detail;
  State* registration = registrationOf(socket);
  if (registration == nullptr) return false;
  const Mutex::scoped_lock lock(registration->*memberOf(MutexTag{}));
  return !mayHaveMore(*registration);
#else
  (void)socket;
  return false;
#endif
}

void forgetDrained(boost::asio::ip::tcp::socket& socket) {
#if defined(VANTREL_DRAINING_READ)
  using namespace draining_read_detail;
  noteReadOutcome(registrationOf(socket), false);
#else
  (void)socket;
#endif
}

}  // namespace vantrel::http
