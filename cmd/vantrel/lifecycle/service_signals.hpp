#pragma once

#include <signal.h>

namespace vantrel {

// The signals the service acts on (SIGTERM, SIGINT: stop; SIGHUP: a note),
// taken by sigwait on one thread rather than by a handler, so that what they
// start runs as ordinary code.
class ServiceSignals {
 public:
  // Blocks them in the calling thread. Called before any thread starts, so
  // that every thread inherits the mask and none takes them by accident.
  // Without `takeTerm` SIGTERM is left to whoever else waits for it.
  static ServiceSignals block(bool takeTerm = true);

  // Waits for the next of them; gives its number.
  int next() const;

 private:
  sigset_t set_{};
};

}  // namespace vantrel
