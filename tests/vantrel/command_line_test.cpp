#include "cmd/vantrel/front/command_line.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/capture.hpp"
#include "tests/cli/temp_dir.hpp"

namespace vantrel {
namespace {

// The usage text at 80 columns, row by row as the service documents it.
const std::string kUsage80 =
    "usage: vantrel [<flags>]\n"
    "\n"
    "The Vantrel\n"
    "\n"
    "Flags:\n"
    "  --help                        Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  --listen-address=\"0.0.0.0:3101\"  \n"
    "                                Address to listen on.\n"
    "  --keystone-address=\"127.0.0.1:5000\"  \n"
    "                                Keystone address\n"
    "  --keystone-auth-url=\"/v3/auth/tokens\"  \n"
    "                                Keystone authentication URL\n"
    "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"  \n"
    "                                Backend authentication URL\n"
    "  --prometheus-address=\"127.0.0.1:9090\"  \n"
    "                                Prometheus address\n"
    "  --cache-max-size=1000         The maximum size of tokens cache\n"
    "  --cache-item-ttl=120          Default cache TTL\n"
    "  --max-concurrent-queries=0    Most queries in flight towards Prometheus at\n"
    "                                once, for all projects (0: no limit)\n"
    "  --max-concurrent-queries-per-project=0  \n"
    "                                Most queries of one project in flight towards\n"
    "                                Prometheus at once (0: no limit)\n"
    "  --max-queued-queries-per-project=100  \n"
    "                                Most queries of one project waiting for a slot\n"
    "                                under a limit; more get 429\n"
    "  --queue-timeout=30            Seconds a query waits for a slot under a limit\n"
    "                                before it gets 429\n"
    "  --log-level=info              Only log messages with the given severity or\n"
    "                                above. One of: [debug, info, warn, error]\n"
    "  --internal-listen-address=\"\"  Address of the operators' listener, which serves\n"
    "                                /metrics, /-/healthy and /-/ready without\n"
    "                                credentials. Empty: none.\n"
    "  --shutdown-grace-period=30    Seconds the requests in flight get to finish\n"
    "                                after SIGTERM or SIGINT\n"
    "  --read-header-timeout=60      Seconds a request head may take to arrive whole.\n"
    "                                0: no limit\n"
    "  --idle-timeout=300            Seconds an idle keep-alive connection is kept\n"
    "                                open. 0: no limit\n"
    "  --[no-]enable-label-apis      Also serve the label, label-values, series,\n"
    "                                exemplar, metadata and build-info endpoints,\n"
    "                                each confined to the caller's project.\n"
    "  --[no-]access-log             Log one line at info for each answered request:\n"
    "                                caller, user, project, expression, status,\n"
    "                                durations and size.\n"
    "  --check-config                Check the flags as a start would, then exit:\n"
    "                                0 when it would start.\n"
    "  --version                     Show application version.\n"
    "\n";

struct Outcome {
  // Empty means the words were accepted and the caller goes on with config. 0 means a requested
  // text such as help was written, and 1 means the words were rejected.
  std::optional<int> status;
  std::string out;
  std::string err;
  Config config;
};

// Both texts are read only after the parser has returned, so they hold all it wrote. The
// descriptors go in as standard output first, then standard error. The default argv0 matches the
// name fixed in kUsage80 and formA, so a test that passes another name has to spell out its own
// expected text.
Outcome run(const std::vector<std::string>& words, const std::string& argv0 = "vantrel") {
  testing::CapturedStream out;
  testing::CapturedStream err;
  Outcome result;
  result.status = parseCommandLine(argv0, words, result.config, {out.fd(), err.fd()});
  result.out = out.text();
  result.err = err.text();
  return result;
}

// COLUMNS belongs to the whole process, so a value left behind would change the wrapping in later
// tests. Tests that compare with kUsage80 need this fixture or a derived one.
class CommandLine : public ::testing::Test {
 protected:
  // The shell that starts the tests may have exported its own width.
  void SetUp() override { ::unsetenv("COLUMNS"); }
  void TearDown() override { ::unsetenv("COLUMNS"); }
};

TEST_F(CommandLine, WithoutWordsTakesTheDefaults) {
  const Outcome r = run({});
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.config.ListenAddress, "0.0.0.0:3101");
  EXPECT_EQ(r.config.KeystoneAddress, "127.0.0.1:5000");
  EXPECT_EQ(r.config.KeystoneAuthUrl, "/v3/auth/tokens");
  EXPECT_EQ(r.config.BackendAuthUrl, "https://127.0.0.1:8888/api/v2/accounts/whoami/");
  EXPECT_EQ(r.config.PrometheusAddress, "127.0.0.1:9090");
  EXPECT_EQ(r.config.CacheMaxSize, 1000);
  EXPECT_EQ(r.config.CacheItemTTL, 120);
  EXPECT_EQ(r.config.MaxConcurrentQueries, 0);
  EXPECT_EQ(r.config.MaxConcurrentQueriesPerProject, 0);
  EXPECT_EQ(r.config.MaxQueuedQueriesPerProject, 100);
  EXPECT_EQ(r.config.QueueTimeout, 30);
  EXPECT_EQ(r.config.LogLevel.String(), "info");
  EXPECT_TRUE(r.config.LogLevel.passes(Level::info));
  EXPECT_FALSE(r.config.LogLevel.passes(Level::debug));
}

// Calls the parser directly because run() starts from a fresh Config and could not show that old
// values are overwritten. Without that reset, "stale" and 7 would survive a parse that names
// neither flag.
TEST_F(CommandLine, StartsFromTheDefaultsWhateverTheConfigHeld) {
  Config config;
  config.ListenAddress = "stale";
  config.CacheMaxSize = 7;
  testing::CapturedStream out;
  testing::CapturedStream err;
  EXPECT_EQ(parseCommandLine("vantrel", std::vector<std::string>{}, config, {out.fd(), err.fd()}),
            std::nullopt);
  EXPECT_EQ(config.ListenAddress, "0.0.0.0:3101");
  EXPECT_EQ(config.CacheMaxSize, 1000);
}

TEST_F(CommandLine, SetsEveryField) {
  const Outcome r =
      run({"--listen-address=127.0.0.1:3101", "--keystone-address", "keystone:5000",
           "--keystone-auth-url=/auth", "--backend-auth-url=https://b/whoami",
           "--prometheus-address=", "--cache-max-size=1e3", "--cache-item-ttl=2.9",
           "--log-level=debug", "--max-concurrent-queries=20",
           "--max-concurrent-queries-per-project=10", "--max-queued-queries-per-project=0",
           "--queue-timeout=5", "--internal-listen-address=127.0.0.1:3102",
           "--shutdown-grace-period=5", "--read-header-timeout=0", "--idle-timeout=7"});
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.config.ListenAddress, "127.0.0.1:3101");
  EXPECT_EQ(r.config.KeystoneAddress, "keystone:5000");
  EXPECT_EQ(r.config.KeystoneAuthUrl, "/auth");
  EXPECT_EQ(r.config.BackendAuthUrl, "https://b/whoami");
  EXPECT_EQ(r.config.PrometheusAddress, "");
  EXPECT_EQ(r.config.CacheMaxSize, 1000);
  EXPECT_EQ(r.config.CacheItemTTL, 2);
  EXPECT_EQ(r.config.MaxConcurrentQueries, 20);
  EXPECT_EQ(r.config.MaxConcurrentQueriesPerProject, 10);
  EXPECT_EQ(r.config.MaxQueuedQueriesPerProject, 0);
  EXPECT_EQ(r.config.QueueTimeout, 5);
  EXPECT_EQ(r.config.LogLevel.String(), "debug");
  EXPECT_TRUE(r.config.LogLevel.passes(Level::debug));
  EXPECT_EQ(r.config.InternalListenAddress, "127.0.0.1:3102");
  EXPECT_EQ(r.config.ShutdownGracePeriod, 5);
  EXPECT_EQ(r.config.ReadHeaderTimeout, 0);
  EXPECT_EQ(r.config.IdleTimeout, 7);
}

// Each word sets one of the two flags, so the field for the other one holds its default, 1000 for
// the size or 120 for the TTL.
struct IntegerCase {
  std::string word;
  std::int64_t maxSize;
  std::int64_t ttl;
};

class IntegerFlags : public CommandLine, public ::testing::WithParamInterface<IntegerCase> {};

// Truncation goes toward zero: +5.99 becomes 5 and -0.9 becomes 0, where rounding down would give
// -1.
TEST_P(IntegerFlags, ReadFloatingPointAndTruncate) {
  const Outcome r = run({GetParam().word});
  // Stops here on a rejected word, since the fields would say nothing about number reading then;
  // the parser's own message is shown instead.
  ASSERT_EQ(r.status, std::nullopt) << r.err;
  EXPECT_EQ(r.config.CacheMaxSize, GetParam().maxSize);
  EXPECT_EQ(r.config.CacheItemTTL, GetParam().ttl);
}

// The hexadecimal form 0x1p10 is 1 times 2 to the power 10, so 1024, and underscores between
// digits are dropped. A negative TTL is accepted when joined with '='; as a separate word, -5
// would be taken for a flag, which the failure table below pins.
INSTANTIATE_TEST_SUITE_P(Values, IntegerFlags,
                         ::testing::Values(IntegerCase{"--cache-max-size=1e3", 1000, 120},
                                           IntegerCase{"--cache-max-size=0x1p10", 1024, 120},
                                           IntegerCase{"--cache-max-size=1_000_000", 1000000, 120},
                                           IntegerCase{"--cache-max-size=+5.99", 5, 120},
                                           IntegerCase{"--cache-item-ttl=2.9", 1000, 2},
                                           IntegerCase{"--cache-item-ttl=-5", 1000, -5},
                                           IntegerCase{"--cache-item-ttl=-0.9", 1000, 0},
                                           IntegerCase{"--cache-item-ttl=0", 1000, 0}));

// Form A: the message twice, the second line from the usage step.
std::string formA(const std::string& message) {
  // The program name is fixed, so this fits only runs with the default argv0.
  return "Error parsing commandline arguments: " + message + "\nvantrel: error: " + message + "\n";
}

// Form B: the message, then the usage text.
std::string formB(const std::string& message) {
  // Fits only when the usage is laid out for 80 columns and the default argv0, since kUsage80
  // fixes both.
  return "Error parsing commandline arguments: " + message + "\n" + kUsage80;
}

// err is the complete standard error text, not a fragment of it.
struct FailureCase {
  std::vector<std::string> words;
  std::string err;
};

class Failures : public CommandLine, public ::testing::WithParamInterface<FailureCase> {};

// Standard output must stay empty, so a caller that pipes it never receives an error text as data.
TEST_P(Failures, WriteTheirFormAndEndWithStatus1) {
  const Outcome r = run(GetParam().words);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{{"--foo"}, formA("unknown long flag '--foo'")},
        FailureCase{{"--foo=1"}, formA("unknown long flag '--foo'")},
        FailureCase{{"--no-listen-address"}, formA("unknown long flag '--no-listen-address'")},
        FailureCase{{"--verbose"}, formA("unknown long flag '--verbose'")},
        FailureCase{{"-h"}, formA("unknown short flag '-h'")},
        FailureCase{{"-"}, formA("unknown short flag '-'")},
        FailureCase{{"--cache-item-ttl", "-5"},
                    formA("expected argument for flag '--cache-item-ttl'")},
        FailureCase{{"--log-level"}, formA("expected argument for flag '--log-level'")},
        FailureCase{{"serve"}, formA("unexpected serve")},
        FailureCase{{"--", "serve"}, formA("unexpected serve")},
        FailureCase{{"@"}, formA("expected @ file to expand arguments from")},
        FailureCase{{"@/nonexistent/args"},
                    formA("failed to open arguments file \"/nonexistent/args\": open "
                          "/nonexistent/args: no such file or directory")},
        FailureCase{{"@/"}, formA("failed to read arguments from \"/\": read /: is a directory")},
        FailureCase{{"--help", "--foo"}, formA("unknown long flag '--foo'")},
        FailureCase{{"--cache-max-size=abc", "-h"}, formA("unknown short flag '-h'")},
        FailureCase{{"--cache-max-size=abc"},
                    formB("strconv.ParseFloat: parsing \"abc\": invalid syntax")},
        FailureCase{{"--cache-max-size=1e999"},
                    formB("strconv.ParseFloat: parsing \"1e999\": value out of range")},
        FailureCase{{"--cache-max-size=NaN"},
                    formB("invalid integer \"NaN\": not a finite number")},
        FailureCase{{"--cache-item-ttl=1e19"},
                    formB("invalid integer \"1e19\": outside the signed 64-bit range after "
                          "truncation")},
        FailureCase{{"--log-level=DEBUG"}, formB("unrecognized log level: DEBUG")},
        FailureCase{{"--log-level="}, formB("unrecognized log level: ")},
        FailureCase{{"--log-level= debug"}, formB("unrecognized log level:  debug")},
        FailureCase{{"--listen-address=:8080", "--listen-address=:9090"},
                    formB("flag 'listen-address' cannot be repeated")},
        FailureCase{{"--log-level=Debug", "--cache-max-size=abc"},
                    formB("unrecognized log level: Debug")},
        FailureCase{{"--listen-address=a", "--listen-address=b", "--log-level=x"},
                    formB("flag 'listen-address' cannot be repeated")}));

TEST_F(CommandLine, SwitchesAndVersion) {
  EXPECT_FALSE(run({}).config.AccessLog);
  EXPECT_TRUE(run({"--access-log"}).config.AccessLog);
  EXPECT_FALSE(run({"--no-access-log"}).config.AccessLog);
  EXPECT_TRUE(run({"--check-config"}).config.CheckOnly);

  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(version.out.starts_with("vantrel ")) << version.out;
  EXPECT_TRUE(version.out.ends_with("\n")) << version.out;
  EXPECT_GT(version.out.size(), std::string("vantrel \n").size());
  EXPECT_EQ(run({"--no-version"}).status, 1);  // an action has no negation
}

// Help wins over refused values and repeated flags, whether it stands before or after them. It
// does not win over an unknown flag: the table above expects "--help --foo" to fail with status 1.
TEST_F(CommandLine, HelpWritesTheUsageTextToStandardError) {
  // The first element names its type because the loop could not deduce one from nested braces
  // alone.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"},
        {"--help", "--cache-max-size=abc"},
        {"--log-level=DEBUG", "--help"},
        {"--listen-address=a", "--listen-address=b", "--help"}}) {
    const Outcome r = run(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage80);
  }
}

// The text equals that of --help; only the stream differs.
TEST_F(CommandLine, HelpLongWritesTheSameTextToStandardOutput) {
  const Outcome r = run({"--help-long"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage80);
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, WideOutputWrapsNoHelpText) {
  ::setenv("COLUMNS", "200", 1);
  const Outcome r = run({"--help"});
  EXPECT_EQ(r.err,
            "usage: vantrel [<flags>]\n"
            "\n"
            "The Vantrel\n"
            "\n"
            "Flags:\n"
            "  --help                        Show context-sensitive help (also try --help-long and "
            "--help-man).\n"
            "  --listen-address=\"0.0.0.0:3101\"  \n"
            "                                Address to listen on.\n"
            "  --keystone-address=\"127.0.0.1:5000\"  \n"
            "                                Keystone address\n"
            "  --keystone-auth-url=\"/v3/auth/tokens\"  \n"
            "                                Keystone authentication URL\n"
            "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"  \n"
            "                                Backend authentication URL\n"
            "  --prometheus-address=\"127.0.0.1:9090\"  \n"
            "                                Prometheus address\n"
            "  --cache-max-size=1000         The maximum size of tokens cache\n"
            "  --cache-item-ttl=120          Default cache TTL\n"
            "  --max-concurrent-queries=0    Most queries in flight towards Prometheus at once, "
            "for all projects (0: no limit)\n"
            "  --max-concurrent-queries-per-project=0  \n"
            "                                Most queries of one project in flight towards "
            "Prometheus at once (0: no limit)\n"
            "  --max-queued-queries-per-project=100  \n"
            "                                Most queries of one project waiting for a slot under "
            "a limit; more get 429\n"
            "  --queue-timeout=30            Seconds a query waits for a slot under a limit before "
            "it gets 429\n"
            "  --log-level=info              Only log messages with the given severity or above. "
            "One of: [debug, info, warn, error]\n"
            "  --internal-listen-address=\"\"  Address of the operators' listener, which serves "
            "/metrics, /-/healthy and /-/ready without credentials. Empty: none.\n"
            "  --shutdown-grace-period=30    Seconds the requests in flight get to finish after "
            "SIGTERM or SIGINT\n"
            "  --read-header-timeout=60      Seconds a request head may take to arrive whole. 0: "
            "no limit\n"
            "  --idle-timeout=300            Seconds an idle keep-alive connection is kept open. "
            "0: no limit\n"
            "  --[no-]enable-label-apis      Also serve the label, label-values, series, exemplar, "
            "metadata and build-info endpoints, each confined to the caller's project.\n"
            "  --[no-]access-log             Log one line at info for each answered request: "
            "caller, user, project, expression, status, durations and size.\n"
            "  --check-config                Check the flags as a start would, then exit: 0 when "
            "it would start.\n"
            "  --version                     Show application version.\n"
            "\n");
}

TEST_F(CommandLine, ColumnsOtherThanAnIntegerAreIgnored) {
  // These values all fall back to 80 columns. The underscore is refused here although the integer
  // flags accept it, and the last value has 20 digits, too many for 64 bits.
  for (const char* columns : {"", "abc", "80x", " 80", "8_0", "99999999999999999999"}) {
    ::setenv("COLUMNS", columns, 1);
    EXPECT_EQ(run({"--help"}).err, kUsage80) << '"' << columns << '"';
  }
  ::setenv("COLUMNS", "+80", 1);
  EXPECT_EQ(run({"--help"}).err, kUsage80);
}

class NarrowOutput : public CommandLine, public ::testing::WithParamInterface<const char*> {};

// Below 30 columns the help column has no room left: each help word stands on
// a line of its own, and every flag is still there.
TEST_P(NarrowOutput, StaysReadable) {
  ::setenv("COLUMNS", GetParam(), 1);
  const Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // A flag with its default, then either the first help word alone on its
  // line or (for a flag wider than the column) nothing more on that line.
  for (const char* flag :
       {R"(--help +Show\n)", R"(--listen-address="0\.0\.0\.0:3101" +\n)", R"(--keystone-address=)",
        R"(--keystone-auth-url=)", R"(--backend-auth-url=)", R"(--prometheus-address=)",
        R"(--cache-max-size=1000 +The\n)", R"(--cache-item-ttl=120 +Default\n)",
        R"(--queue-timeout=30 +Seconds\n)", R"(--log-level=info +Only\n)", R"(\n +\[debug,\n)",
        R"(--\[no-\]enable-label-apis +Also\n)"}) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex(flag))) << flag << " in\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, NarrowOutput,
                         ::testing::Values("30", "29", "26", "1", "0", "-100"));

TEST_F(CommandLine, NamesTheProgramByTheLastElementOfItsPath) {
  const Outcome r = run({"--help"}, "/opt/tools/bin/tenant-gate");
  EXPECT_TRUE(r.err.starts_with("usage: tenant-gate [<flags>]\n")) << r.err;
  // The expected text is written out because formA has the default program name built in.
  const Outcome failed = run({"-x"}, "./tenant-gate");
  EXPECT_EQ(failed.err,
            "Error parsing commandline arguments: unknown short flag '-x'\n"
            "tenant-gate: error: unknown short flag '-x'\n");
}

// A trailing slash is ignored, so "bin/vantrel/" still gives "vantrel". The root stays "/" and an
// empty path gives ".", so the result is not empty in these cases either.
TEST(ProgramName, IsTheLastPathElement) {
  EXPECT_EQ(programName("vantrel"), "vantrel");
  EXPECT_EQ(programName("/usr/bin/vantrel"), "vantrel");
  EXPECT_EQ(programName("./bin/vantrel"), "vantrel");
  EXPECT_EQ(programName("bin/vantrel/"), "vantrel");
  EXPECT_EQ(programName("/"), "/");
  EXPECT_EQ(programName(""), ".");
}

TEST_F(CommandLine, LabelApisAreOffUnlessEnabled) {
  EXPECT_FALSE(run({}).config.EnableLabelApis);
  EXPECT_TRUE(run({"--enable-label-apis"}).config.EnableLabelApis);
  EXPECT_FALSE(run({"--no-enable-label-apis"}).config.EnableLabelApis);
  const testing::TempDir dir;
  const std::string file = dir.write("flags", "--enable-label-apis\n");
  EXPECT_TRUE(run({"@" + file}).config.EnableLabelApis);
  const Outcome valued = run({"--enable-label-apis=true"});
  EXPECT_EQ(valued.status, 1);
  EXPECT_EQ(valued.err, formA("unexpected true"));
}

// Each line of the file becomes one word, and the line starting with '#' is skipped.
TEST_F(CommandLine, ReadsAnArgumentFile) {
  const testing::TempDir dir;
  const std::string file = dir.write("flags", "--log-level=debug\n# comment\n");
  const Outcome r = run({"@" + file});
  EXPECT_EQ(r.status, std::nullopt) << r.err;
  EXPECT_EQ(r.config.LogLevel.String(), "debug");
  // Flag and value stand on separate lines and so arrive as two words. The carriage return must be
  // removed from both, or the flag name would be unknown and "5\r" no number.
  const std::string crlf = dir.write("crlf", "--cache-max-size\r\n5\r\n");
  EXPECT_EQ(run({"@" + crlf}).config.CacheMaxSize, 5);
}

TEST_F(CommandLine, ManPageAndCompletionGoToStandardOutput) {
  const Outcome man = run({"--help-man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_TRUE(man.out.starts_with(".TH \"vantrel\" 1")) << man.out;
  EXPECT_NE(
      man.out.find("\\fB\\-\\-cache\\-max\\-size=1000\\fR\nThe maximum size of tokens cache\n"),
      std::string::npos);
  EXPECT_EQ(man.out.find("help\\-long\\fR"), std::string::npos);
  EXPECT_NE(man.out.find("\\fB\\-\\-[no\\-]enable\\-label\\-apis\\fR\n"), std::string::npos);

  const Outcome candidates = run({"--completion-bash", "--ca"});
  EXPECT_EQ(candidates.status, 0);
  EXPECT_EQ(candidates.err, "");
  EXPECT_EQ(
      candidates.out,
      "--help\n--listen-address\n--keystone-address\n--keystone-auth-url\n--backend-auth-url\n--"
      "prometheus-address\n--cache-max-size\n--cache-item-ttl\n--max-concurrent-queries\n--max-"
      "concurrent-queries-per-project\n--max-queued-queries-per-project\n--queue-timeout\n--log-"
      "level\n--internal-listen-address\n--shutdown-grace-period\n--read-header-timeout\n--idle-"
      "timeout\n--enable-label-apis\n--access-log\n--check-config\n--version");
  EXPECT_EQ(run({"--completion-bash", "--log-level", ""}).out, "");
  EXPECT_EQ(run({"--completion-bash", "--no-enable-label-apis"}).out, "");

  const Outcome script = run({"--completion-script-bash"});
  EXPECT_EQ(script.status, 0);
  EXPECT_NE(script.out.find("_vantrel_bash_autocomplete"), std::string::npos);
  const Outcome zsh = run({"--completion-script-zsh"});
  EXPECT_TRUE(zsh.out.starts_with("#compdef vantrel\n"));
}

}  // namespace
}  // namespace vantrel
