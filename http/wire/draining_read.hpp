#pragma once

// asyncReadSome: a socket's async_read_some that, like nginx, does not try a
// read it knows will find nothing.
//
// Asio's epoll reactor tries a read at once when it is started and waits for
// the poller only when that read finds nothing; since Boost 1.81 it does so
// for every read. Each read that has to wait thus costs a recv() that returns
// EAGAIN first: at full load about one per request on the caller's side and
// one on Prometheus's. Here each read asks the kernel (TCP_INQ) how much is
// left behind it. When nothing is, not even an end of stream, the operation
// reports the socket exhausted, and the reactor queues the next read for the
// (edge-triggered) poller without trying it: whatever arrives later is
// reported by the poller.
//
// One thing can arrive unseen: a reset, which TCP_INQ does not report. Its
// readiness may already have been taken by the poller along with the data
// before it, and a read waiting for the poller would wait for ever. So a read
// may skip its first attempt only where a reset cannot be missed
// (FirstAttempt::skipIfDrained): the first read of a request, since an
// answer was written after the last one and a write fails on a reset
// connection, and the first read of an answer on a connection that was
// checked before the request went out. The latter skips it even where the
// reactor would try (FirstAttempt::never): the check found the socket empty
// just then. Every other read tries first, as Asio's own does.
//
// It reaches into Asio's reactor, which is not a public interface: only the
// Boost release this was written against uses it; any other falls back to
// async_read_some, and fails a test (tests/http/draining_read_test.cpp) so
// that an upgrade does not change behaviour unnoticed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <type_traits>

#if BOOST_VERSION == 108100 && defined(__linux__) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VANTREL_DRAINING_READ 1
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <cstring>

#include "http/wire/direct_syscall.hpp"
#endif

namespace vantrel::http {

enum class FirstAttempt {
  always,         // read at once, and wait for the poller only if nothing is there
  skipIfDrained,  // wait for the poller at once when the last read left nothing behind
  // Wait for the poller at once: the caller just found the socket empty, and
  // only bytes the poller will report can come (whatever the last read was:
  // one past the reactor, such as a splice, leaves it thinking there may be more).
  never,
};

// Asks the kernel to report, with every read, what is left to read. Without
// it (an old kernel) reads behave as Asio's own.
inline void reportBytesLeftOnRead(boost::asio::ip::tcp::socket& socket) {
#if defined(VANTREL_DRAINING_READ)
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof(on));
#else
  (void)socket;
#endif
}

#if defined(VANTREL_DRAINING_READ)
namespace draining_read_detail {

namespace ad = boost::asio::detail;
using boost::asio::ip::tcp;
using boost::system::error_code;

// The socket's implementation (descriptor, state, reactor registration) is a
// protected member of basic_socket; a pointer to it taken through a derived
// class reaches it on any socket.
struct ImplOf : tcp::socket {
  static auto member() { return &ImplOf::impl_; }
};

// The reactor a socket is registered with, from its registration. Looking
// it up as a service takes the context's registry lock and compares type
// names, which cost more than the rest of starting a read.
static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>);
ad::reactor& registeredReactor(ad::reactor::per_descriptor_data registration);

// What the reactor remembers of a read it did not perform itself, as it
// does for its own first tries: a read that took everything there was means
// the next one waits for the poller; one that left bytes behind means it may
// not. `registration` is the socket's; only the socket's own loop calls this.
void noteReadOutcome(ad::reactor::per_descriptor_data registration, bool drained);

// The operation whose read the initiation has just tried, while it hands the
// operation to the reactor.
inline thread_local const ad::reactor_op* justTried = nullptr;

template <typename Handler, typename IoExecutor>
class DrainingRecvOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingRecvOp);

  DrainingRecvOp(const error_code& success, ad::socket_type socket,
                 boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& executor)
      : ad::reactor_op(success, &DrainingRecvOp::perform, &DrainingRecvOp::complete),
        socket_(socket),
        buffer_(buffer),
        handler_(static_cast<Handler&&>(handler)),
        work_(handler_, executor) {}

  static status perform(ad::reactor_op* base) {
    auto* o = static_cast<DrainingRecvOp*>(base);
    // Just tried by the initiation: the reactor's own try would find
    // nothing again.
    if (o == justTried) return not_done;
    for (;;) {
      iovec part{o->buffer_.data(), o->buffer_.size()};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t n = recvmsgDirect(o->socket_, &message, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
      if (n < 0) {
        o->ec_ = error_code(errno, boost::asio::error::get_system_category());
        o->bytes_transferred_ = 0;
        return done_and_exhausted;
      }
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      o->ec_ = error_code();
      return nothingLeft(message) ? done_and_exhausted : done;
    }
  }

  // What TCP_INQ reported: no byte left, and no end of stream (which it
  // reports as a byte left).
  static bool nothingLeft(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof(left));
        return left == 0;
      }
    }
    return false;
  }

  static void complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<DrainingRecvOp*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> work(
        static_cast<ad::handler_work<Handler, IoExecutor>&&>(o->work_));
    // The memory goes back before the upcall; a copy of the handler keeps
    // alive whatever it owns.
    ad::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_,
                                                          o->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      ad::fenced_block fence(ad::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Cancels the read when the handler's cancellation slot is signalled, as
// Asio's socket operations do.
class CancelRead {
 public:
  CancelRead(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, ad::reactor::read_op, this);
    }
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int descriptor_;
};

struct Initiate {
  template <typename Handler>
  void operator()(Handler&& handler, tcp::socket* socket, boost::asio::mutable_buffer buffer,
                  FirstAttempt first) const {
    using HandlerType = std::decay_t<Handler>;
    using Op = DrainingRecvOp<HandlerType, tcp::socket::executor_type>;
    auto& impl = ((*socket).*ImplOf::member()).get_implementation();
    // A socket that is not open has no registration.
    auto& reactor = impl.reactor_data_ != nullptr
                        ? registeredReactor(impl.reactor_data_)
                        : boost::asio::use_service<ad::reactor>(boost::asio::query(
                              socket->get_executor(), boost::asio::execution::context));
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);

    typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(error_code(), impl.socket_, buffer, handler, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<CancelRead>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    if (buffer.size() == 0 || impl.socket_ == ad::invalid_socket ||
        (!(impl.state_ & ad::socket_ops::non_blocking) &&
         !ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_))) {
      // Nothing to read into, a closed socket, or one that cannot be read
      // without blocking: completes at once, as Asio's own read does.
      if (impl.socket_ == ad::invalid_socket) p.p->ec_ = boost::asio::error::bad_descriptor;
      reactor.post_immediate_completion(p.p, continuation);
    } else if (const auto tried =
                   first == FirstAttempt::always ? Op::perform(p.p) : ad::reactor_op::not_done;
               tried != ad::reactor_op::not_done) {
      noteReadOutcome(impl.reactor_data_, tried == ad::reactor_op::done_and_exhausted);
      reactor.post_immediate_completion(p.p, continuation);
    } else {
      // Tried and found nothing, or known drained: queued for the poller.
      // The reactor tries a read itself unless the last one it performed
      // drained the socket; after a try here, that would be a second one.
      justTried = first == FirstAttempt::skipIfDrained ? nullptr : p.p;
      reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation,
                       true);
      justTried = nullptr;
    }
    p.v = p.p = 0;
  }
};

}  // namespace draining_read_detail
#endif

// Whether the last read of `socket` took everything there was and the
// poller has reported nothing on it since: no byte, no end of stream, no
// reset seen arriving. Only as fresh as the loop's last look at the poller,
// which under load is milliseconds old: what arrived since is not known, so
// it is never a reason to skip a look into the socket (a recv with
// MSG_PEEK) where bytes already there would matter. False whenever it is not known, and
// always on any other Boost release than the one this was written against.
// A read that failed or found the end of the stream also took everything,
// as the reactor sees it: ask only after a read that brought bytes. Only the
// socket's own loop may ask.
bool drainedSinceLastRead(boost::asio::ip::tcp::socket& socket);

// For a read past the reactor (a splice): the socket is no longer known to
// be drained, until a read through asyncReadSome drains it again.
void forgetDrained(boost::asio::ip::tcp::socket& socket);

// Any other stream reads as it always does.
template <typename Stream, typename Token>
auto asyncReadSome(Stream& stream, boost::asio::mutable_buffer buffer, FirstAttempt,
                   Token&& token) {
  return stream.async_read_some(buffer, static_cast<Token&&>(token));
}

template <typename Token>
auto asyncReadSome(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                   FirstAttempt first, Token&& token) {
#if defined(VANTREL_DRAINING_READ)
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      draining_read_detail::Initiate{}, token, &socket, buffer, first);
#else
  (void)first;
  return socket.async_read_some(buffer, static_cast<Token&&>(token));
#endif
}

}  // namespace vantrel::http
