#include "http/wire/draining_read.hpp"

#if defined(VANTREL_DRAINING_READ)
namespace vantrel::http::draining_read_detail {
namespace {

// The registration keeps its reactor in a private member. Naming a member in
// an explicit instantiation is exempt from access checking, and the friend
// defined there hands out a pointer to it. An explicit instantiation may
// appear once in a program, hence here rather than in the header.
using ReactorMember = ad::epoll_reactor* ad::epoll_reactor::descriptor_state::*;
ReactorMember reactorMember();
template <ReactorMember Member>
struct ExposeReactorMember {
  friend ReactorMember reactorMember() { return Member; }
};
template struct ExposeReactorMember<&ad::epoll_reactor::descriptor_state::reactor_>;

}  // namespace

ad::reactor& registeredReactor(ad::reactor::per_descriptor_data registration) {
  return *(registration->*reactorMember());
}

}  // namespace vantrel::http::draining_read_detail
#endif
