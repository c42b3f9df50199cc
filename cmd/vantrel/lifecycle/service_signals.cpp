#include "cmd/vantrel/lifecycle/service_signals.hpp"

#include <pthread.h>

namespace vantrel {

ServiceSignals ServiceSignals::block(bool takeTerm) {
  ServiceSignals signals;
  sigemptyset(&signals.set_);
  if (takeTerm) sigaddset(&signals.set_, SIGTERM);
  sigaddset(&signals.set_, SIGINT);
  sigaddset(&signals.set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals.set_, nullptr);
  return signals;
}

int ServiceSignals::next() const {
  int signal = 0;
  while (sigwait(&set_, &signal) != 0) {
  }
  return signal;
}

}  // namespace vantrel
