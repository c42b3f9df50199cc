#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace vantrel::http {

// glibc's recvmsg and sendmsg are cancellation points: in a process with
// threads each call turns asynchronous cancellation on before the system call
// and off after it, two atomic operations on the thread's descriptor. No
// thread of the service is ever cancelled, so the reads and writes of every
// request go to the kernel directly. Results and errno are the wrappers'.
// syscall() reads every argument as a long: each is passed as one.
inline ssize_t recvmsgDirect(int descriptor, msghdr* message, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_recvmsg, long{descriptor}, message, long{flags}));
}

// send() is sendto() without an address: one buffer, no message header to
// copy in.
inline ssize_t sendDirect(int descriptor, const void* data, std::size_t size, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_sendto, long{descriptor}, data, static_cast<long>(size),
                                        long{flags}, nullptr, 0L));
}

// recv() is recvfrom() without an address.
inline ssize_t recvDirect(int descriptor, void* data, std::size_t size, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_recvfrom, long{descriptor}, data,
                                        static_cast<long>(size), long{flags}, nullptr, nullptr));
}

inline ssize_t sendmsgDirect(int descriptor, const msghdr* message, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_sendmsg, long{descriptor}, message, long{flags}));
}

}  // namespace vantrel::http
