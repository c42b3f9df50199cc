// TLS through the system's trusted roots: the project's test CA is installed
// (scripts/test-ca.sh, as root), an HTTPS stand-in serves a certificate it
// signed, and the client verifies the chain and the host name. A
// self-signed certificate and a certificate for another address fail.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.hpp"
#include "http/client/client_settings.hpp"
#include "tests/http/client_peer.hpp"
#include "tests/http/client_run.hpp"

extern char** environ;

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// __FILE__ is the path the compiler was given, so the scripts are looked up in the source tree and
// have to be there when the test runs.
const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();

// The HTTPS stand-in, a Python process of this test's own. It ends when its
// standard input closes; a process that does not is killed by its PID.
class TlsPeer {
 public:
  // Returns once the child has printed its port, or with port_ left at 0 when a pipe, the spawn or
  // the port line fails. Nothing is thrown for these, so a test checks port() before it uses the
  // peer.
  TlsPeer(const std::filesystem::path& dir, const std::string& address = "127.0.0.1") {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec and the copies on 0 and 1 are not, so the child gets just its
    // own two ends. Had it, or a second peer's child, inherited the write end of input, closing
    // stdin_ here would not bring end of file.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string script = (kHere / "client_tls_peer.py").string();
    const std::string cert = (dir / "server.crt").string();
    const std::string key = (dir / "server.key").string();
    // These pointers borrow from the strings above, which have to outlive the spawn call; the null
    // entry ends the list.
    std::vector<char*> argv = {
        const_cast<char*>("python3"),       const_cast<char*>(script.c_str()),
        const_cast<char*>(cert.c_str()),    const_cast<char*>(key.c_str()),
        const_cast<char*>(address.c_str()), nullptr};
    // A failed spawn leaves pid_ unspecified, so it is reset to the -1 that the port read and the
    // destructor test for.
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    // This process's copy of the child's output end is closed by now, so a child that dies early
    // shows as end of file instead of using up the wait.
    if (pid_ > 0) port_ = readPort(output[0]);
    ::close(output[0]);
  }

  // Closing stdin_ comes first because it is the child's signal to end. The loop then gives it 200
  // polls 50 ms apart, about 10 s, before SIGKILL. The waitpid calls also reap the child, so that
  // no zombie stays.
  ~TlsPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  // Collects output until a newline, for about 30 s at most, since a port may arrive in pieces: 43
  // and then 817 with its newline give 43817. Without a full line the result is 0, not a partial
  // number.
  static int readPort(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.find('\n') == std::string::npos ? 0 : std::atoi(line.c_str());
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Returns the raw status from std::system, good for comparing with 0: a script failure and a run
// cut off after 300 s both come back nonzero. The arguments become shell text, so callers quote
// their paths.
int runScript(const std::string& arguments) {
  const std::string command =
      "timeout 300 bash '" + (kHere / "../../scripts/test-ca.sh").string() + "' " + arguments;
  return std::system(command.c_str());
}

class ClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "installing the test CA into the system's trusted roots needs root";
      return;
    }
    const char* shared = std::getenv("VANTREL_TEST_CA_DIR");
    trustedDir_ = shared != nullptr && *shared != '\0' ? shared : "/tmp/vantrel-test-ca";
    if (runScript("install '" + trustedDir_.string() + "'") != 0) {
      skip_ = "scripts/test-ca.sh install failed";
      return;
    }
    char pattern[] = "/tmp/vantrel-client-untrusted-XXXXXX";
    if (::mkdtemp(pattern) == nullptr ||
        runScript(std::string("untrusted '") + pattern + "'") != 0) {
      skip_ = "scripts/test-ca.sh untrusted failed";
      return;
    }
    untrustedDir_ = pattern;
    // Python takes seconds to start here: the suite shares its two peers.
    trusted_ = std::make_unique<TlsPeer>(trustedDir_);
    untrusted_ = std::make_unique<TlsPeer>(untrustedDir_);
  }

  // The peers stop before the directory their files came from goes away. trustedDir_ stays, since
  // it can be a directory named from outside.
  static void TearDownTestSuite() {
    trusted_.reset();
    untrusted_.reset();
    if (!untrustedDir_.empty()) std::filesystem::remove_all(untrustedDir_);
  }

  // The test bodies dereference trusted_ and untrusted_, which are null after an incomplete suite
  // setup; skipping here keeps those bodies from running.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline std::filesystem::path trustedDir_;
  static inline std::filesystem::path untrustedDir_;
  static inline std::unique_ptr<TlsPeer> trusted_;
  static inline std::unique_ptr<TlsPeer> untrusted_;
};

TEST_F(ClientTls, CertificateFromTheInstalledCaVerifies) {
  const TlsPeer& peer = *trusted_;
  ASSERT_NE(peer.port(), 0);
  Client client(validationClientOptions());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const Exchange exchange = testing::runSend(client, testing::get(peer.url(host, "/v3/x")));
    ASSERT_TRUE(exchange.ok()) << host << ": " << exchange.error;
    EXPECT_EQ(exchange.status, 200);
    EXPECT_THAT(exchange.body, HasSubstr("GET /v3/x"));
  }
}

TEST_F(ClientTls, TlsConnectionIsReused) {
  const TlsPeer& peer = *trusted_;
  ASSERT_NE(peer.port(), 0);
  Client client(validationClientOptions());
  std::vector<std::string> connections;
  for (int i = 0; i < 3; ++i) {
    const Exchange exchange = testing::runSend(client, testing::get(peer.url("127.0.0.1", "/")));
    ASSERT_TRUE(exchange.ok()) << exchange.error;
    // The body's first word stands for the connection that served the request. Each runSend brings
    // a new io_context, so the kept connection must outlast the context of the exchange that
    // opened it.
    connections.push_back(exchange.body.substr(0, exchange.body.find(' ')));
  }
  EXPECT_EQ(connections[1], connections[0]);
  EXPECT_EQ(connections[2], connections[0]);
}

TEST_F(ClientTls, SelfSignedCertificateFails) {
  const TlsPeer& peer = *untrusted_;
  ASSERT_NE(peer.port(), 0);
  Client client(validationClientOptions());
  const std::string url = peer.url("127.0.0.1", "/v3/auth/tokens");
  const Exchange exchange = testing::runSend(client, testing::get(url));
  EXPECT_EQ(exchange.status, 0);
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr("certificate"));
}

TEST_F(ClientTls, CertificateForAnotherAddressFails) {
  // 127.0.0.2 is loopback too, but the certificate does not name it.
  TlsPeer peer(trustedDir_, "127.0.0.2");
  if (peer.port() == 0) GTEST_SKIP() << "cannot listen on 127.0.0.2 here";
  Client client(validationClientOptions());
  const std::string url = peer.url("127.0.0.2", "/");
  const Exchange exchange = testing::runSend(client, testing::get(url));
  EXPECT_EQ(exchange.status, 0);
  EXPECT_THAT(exchange.error, StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(exchange.error, HasSubstr("certificate"));
}

// X-Trace is left out of originBoundHeaders as a control: it shows that a redirect drops the bound
// headers and not all of them.
OutgoingRequest withCredentials(std::string url) {
  OutgoingRequest request = testing::get(std::move(url));
  request.headers = {{"X-Auth-Token", "secret-token"},
                     {"X-Subject-Token", "secret-token"},
                     {"Cookie", "session=secret-cookie"},
                     {"X-Trace", "kept"}};
  request.originBoundHeaders = {"X-Auth-Token", "X-Subject-Token", "Cookie"};
  return request;
}

TEST_F(ClientTls, RedirectToAnotherSchemeDropsBoundHeaders) {
  const TlsPeer& secure = *trusted_;
  ASSERT_NE(secure.port(), 0);
  const std::string target = secure.url("127.0.0.1", "/headers");
  testing::Peer plain([&target](const testing::ReceivedRequest&, testing::PeerConnection& c) {
    c.write(testing::answer(302, "", {"Location: " + target}));
  });
  // The service refuses such an answer outright; the client that follows it
  // must still keep the bound headers behind.
  ClientOptions options = validationClientOptions();
  options.firstOriginAnswersOnly = false;
  Client client(options);
  const Exchange exchange = testing::runSend(client, withCredentials(plain.url("/start")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_THAT(exchange.body, HasSubstr("X-Trace: kept"));
  // This substring occurs in the token and cookie values alike, so one check covers the three
  // bound headers.
  EXPECT_THAT(exchange.body, Not(HasSubstr("secret")));
  ASSERT_EQ(plain.requests().size(), 1u);
  // Proves that the first request carried the token; otherwise its absence after the redirect
  // would show nothing.
  EXPECT_EQ(plain.requests()[0].header("X-Auth-Token"), "secret-token");
}

// Scheme, host and port stay the same across this redirect, so it counts as the same origin and
// the credentials go along, with the options left as they come.
TEST_F(ClientTls, RedirectWithinTheOriginKeepsBoundHeaders) {
  const TlsPeer& secure = *trusted_;
  ASSERT_NE(secure.port(), 0);
  Client client(validationClientOptions());
  const Exchange exchange =
      testing::runSend(client, withCredentials(secure.url("127.0.0.1", "/redirect?to=/headers")));
  ASSERT_TRUE(exchange.ok()) << exchange.error;
  EXPECT_THAT(exchange.body, HasSubstr("X-Auth-Token: secret-token"));
  EXPECT_THAT(exchange.body, HasSubstr("X-Subject-Token: secret-token"));
  EXPECT_THAT(exchange.body, HasSubstr("Cookie: session=secret-cookie"));
}

}  // namespace
}  // namespace vantrel::http
