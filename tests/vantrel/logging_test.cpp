#include "cmd/vantrel/front/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Starts from an empty line, so the result is exactly one pair with no separator in front.
std::string encode(std::string_view key, LogValue value) {
  std::string line;
  appendLogfmtPair(line, key, value);
  return line;
}

TEST(LogfmtTest, EncodesValues) {
  struct Case {
    LogValue value;
    std::string expected;
  };
  // Quotes appear when a value holds a blank, "=", a quote, a control character below 0x20 or
  // invalid UTF-8. A backslash alone does not trigger them, but is doubled once they are there.
  // The text "null" is quoted to differ from Absent, while Bytes "null" is written bare.
  const std::vector<Case> cases = {
      {std::string_view("Validate token"), R"(msg="Validate token")"},
      {std::string_view("plain"), "msg=plain"},
      {std::string_view(""), "msg="},
      {Bytes{""}, "msg="},
      {std::string_view("null"), R"(msg="null")"},
      {Bytes{"null"}, "msg=null"},
      {Absent{}, "msg=null"},
      {Bytes{R"({"token":{}})"}, R"(msg="{\"token\":{}}")"},
      {Bytes{"a\nb\r\tc"}, R"(msg="a\nb\r\tc")"},
      {Bytes{"back\\slash"}, "msg=back\\slash"},
      {Bytes{"q=\\"}, R"(msg="q=\\")"},
      {Bytes{std::string_view("\x01\x1f", 2)}, R"(msg="\u0001\u001f")"},
      {Bytes{"h\xc3\xa9llo"}, "msg=h\xc3\xa9llo"},
      {Bytes{"bad\xff"}, R"(msg="bad\ufffd")"},
      {Bytes{"cut\xc3"}, R"(msg="cut\ufffd")"},
      {Bytes{"repl\xef\xbf\xbd"}, R"(msg="repl\ufffd")"},
      {Bytes{"two\xff\xfe"}, R"(msg="two\ufffd\ufffd")"},
      {std::string_view("http://h/api?query=up"), R"(msg="http://h/api?query=up")"},
      {Bytes{"del\x7f"}, "msg=del\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode("msg", c.value), c.expected);
}

TEST(LogfmtTest, AnEscapedValueStopsAtItsBound) {
  // Control bytes escape to six characters each: 4 MiB of them would make a
  // 24 MiB line.
  const std::string controls(4 << 20, '\x01');
  const std::string line = encode("msg", Bytes{controls});
  // The 16 extra bytes leave room for the key, the quotes and the dots around the bounded value.
  EXPECT_LE(line.size(), (8u << 20) + 16);
  EXPECT_TRUE(line.ends_with("\\u0001...\"")) << line.substr(line.size() - 20);
  // Below the bound a value is written whole.
  const std::string quotes(1 << 20, '"');
  // Four characters for msg=, two for each escaped quote, and two enclosing quotes: 2097158 in
  // total.
  EXPECT_EQ(encode("msg", Bytes{quotes}).size(), 4 + 2 * quotes.size() + 2);
}

TEST(LogfmtTest, KeysLoseCharactersThatWouldBreakTheLine) {
  EXPECT_EQ(encode("a b=c\"d\xff", std::string_view("v")), "abcd=v");
}

TEST(LogLevelTest, AcceptsExactlyTheFourNames) {
  for (const char* name : {"debug", "info", "warn", "error"}) {
    LogLevel level;
    EXPECT_TRUE(level.Set(name).has_value()) << name;
    EXPECT_EQ(level.String(), name);
  }
  LogLevel level;
  ASSERT_TRUE(level.Set("warn"));
  for (const char* name : {"DEBUG", "Debug", " debug", ""}) {
    // A refused name must leave the earlier level in force, which the check on "warn" below
    // confirms.
    const auto refused = level.Set(name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), std::string("unrecognized log level: ") + name);
    EXPECT_EQ(level.String(), "warn");
  }
  EXPECT_FALSE(level.passes(Level::info));
  EXPECT_TRUE(level.passes(Level::warn));
  EXPECT_TRUE(level.passes(Level::error));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Closing the write end first lets read return 0 at the end; otherwise the loop would block. The
  // -1 keeps TearDown from closing the descriptor twice. Nothing reads before this call, so the
  // output has to fit in the pipe.
  std::string drain() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }
  static LogLevel level(const char* name) {
    LogLevel l;
    EXPECT_TRUE(l.Set(name));
    return l;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LoggerTest, WritesLevelTimestampCallerAndPairs) {
  Logger logger(level("debug"), fds_[1]);
  // Must stay directly above the log call, since the expected caller line is counted from here.
  const int line = __LINE__ + 1;
  logger.log(Level::debug, {{"msg", "Validate token"}});
  const std::string out = drain();
  // The fraction may be missing or have up to nine digits, but may not end in zero: .25 matches,
  // .250 does not.
  const std::regex form(
      R"(level=debug ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z caller=logging_test\.cpp:)" +
      std::to_string(line) + R"( msg="Validate token"\n)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST_F(LoggerTest, DropsLinesBelowTheLevel) {
  Logger logger(level("warn"), fds_[1]);
  logger.log(Level::debug, {{"msg", "a"}});
  logger.log(Level::info, {{"msg", "b"}});
  logger.log(Level::error, {{"err", "c"}});
  const std::string out = drain();
  EXPECT_EQ(out.find("msg="), std::string::npos);
  EXPECT_NE(out.find("level=error"), std::string::npos);
  EXPECT_NE(out.find(" err=c\n"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  Logger logger(level("info"), fds_[1]);
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logger.log(Level::info, {{"msg", Bytes{payload}}});
    });
  }
  // The pipe holds 64 KiB; read while the writers run so that none blocks.
  std::string out;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  });
  // The order matters: writers finish, the write end closes, and only then can the reader reach
  // the end and be joined.
  for (auto& thread : threads) thread.join();
  close(fds_[1]);
  fds_[1] = -1;
  reader.join();
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(out.data() + start, end - start);
    EXPECT_TRUE(line.starts_with("level=info ts=")) << line;
    EXPECT_TRUE(line.ends_with(" msg=" + payload)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
  // Holds only if the output ends with a newline, so no partial line is left over.
  EXPECT_EQ(start, out.size());
}

TEST_F(LoggerTest, AFailedWriteIsIgnored) {
  // Writing to descriptor -1 fails; the test passes if log simply returns.
  Logger logger(level("info"), -1);
  logger.log(Level::error, {{"err", "lost"}});
  SUCCEED();
}

}  // namespace
}  // namespace vantrel
