#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cmd/vantrel/front/command_line.hpp"
#include "cmd/vantrel/front/config.hpp"
#include "cmd/vantrel/lifecycle/run_service.hpp"
#include "cmd/vantrel/lifecycle/service_signals.hpp"
#include "cmd/vantrel/startup.hpp"
#include "cmd/vantrel/vantrel.hpp"
#include "http/client/client.hpp"
#include "http/server/server.hpp"

#if defined(VANTREL_WITH_JEMALLOC)
// jemalloc reads its settings from this symbol at start-up. Its one thread
// hands freed pages back to the kernel as they age (after about 10 s), also
// when no request comes to trigger it: memory falls back once a burst is over.
extern "C" {
const char* malloc_conf = "background_thread:true,max_background_threads:1";
}
#endif

int main(int argc, char** argv) {
  vantrel::Config config = vantrel::DefaultConfig;
  if (const auto exitStatus = vantrel::parseCommandLine(argc, argv, config)) return *exitStatus;
#if defined(VANTREL_PROFILE_ON_TERM)
  // The training build writes its profile on SIGTERM, from a thread of its own.
  constexpr bool takeTerm = false;
#else
  constexpr bool takeTerm = true;
#endif
  // Before any thread starts (the proxy object starts libcurl's).
  const auto signals = vantrel::ServiceSignals::block(takeTerm);

  // The same checks for a start as for --check-config, before anything opens.
  if (const auto problem = vantrel::startProblem(config)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  if (config.CheckOnly) {
    std::fprintf(stderr, "The configuration is usable.\n");
    return 0;
  }

  // Every caller connection takes a descriptor, and one to Prometheus while
  // its query runs: the usual soft limit of 1,024 would lock new callers out
  // behind a few hundred idle keep-alive connections. The hard limit is the
  // operator's to set.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Writes to a departed peer must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#if !defined(VANTREL_WITH_JEMALLOC)
  // Answer bodies of a few hundred kilobytes come and go with every request;
  // with glibc's default threshold each free hands the pages back to the
  // kernel, and the next request faults them in again (3x the CPU per
  // request for 100 KB answers in the load benchmark).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif

  auto proxy = vantrel::NewVantrel(config);
  if (!proxy) {
    std::fprintf(stderr, "Failed to initialize vantrel: %s\n", proxy.error().c_str());
    return 1;
  }
  const vantrel::http::Router router = vantrel::buildRouter(**proxy);
  vantrel::logStartup(**proxy);
  vantrel::runService(config, router, *(*proxy)->logger, signals, vantrel::metricsSource(**proxy));
}
