// Linked into the profile-gathering build only (-fprofile-generate). The
// service ends on SIGTERM without running exit handlers, and the counters the
// training load gathered would go with it. Here SIGTERM is taken by a thread
// of its own, which writes the counters out and ends the process.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

extern "C" void __gcov_dump(void);

namespace {

struct WriteProfileOnTerm {
  WriteProfileOnTerm() {
    // Blocked before main starts any thread, so that every thread inherits
    // the mask and only sigwait below ever takes the signal.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term] {
      int signal = 0;
      while (sigwait(&term, &signal) != 0) {
      }
      __gcov_dump();
      std::_Exit(0);
    }).detach();
  }
};

const WriteProfileOnTerm writeProfileOnTerm;

}  // namespace
