// Reads arbitrary bytes as a command line: the input up to the first NUL
// byte gives the words, one a line; the rest is the content of an argument
// file, which every word beginning with "@" names. The words go through the
// service's kind of flag parser (text, number and setter flags) and what the
// outcome asks to write is written to /dev/null. Nothing may crash, hang or
// leak; an argument file reads as its lines; a failure says why; numbers that
// read as integers read as the same floating-point value truncated.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/argument_file.hpp"
#include "cli/number.hpp"
#include "cli/parser.hpp"
#include "fuzz/finding.hpp"

namespace {

using vantrel::fuzz::fail;

using namespace vantrel::cli;

// A setting with its own reading, as the log level is.
struct Level {
  std::string name;
  std::expected<void, std::string> Set(std::string_view text) {
    if (text != "debug" && text != "info" && text != "warn" && text != "error") {
      return std::unexpected("unrecognized log level \"" + std::string(text) + "\"");
    }
    name = text;
    return {};
  }
  std::string String() const { return name; }
};

struct Files {
  std::string dir;
  std::string file;
  std::string missing;
  int devNull = -1;

  Files() {
    char name[] = "/tmp/cli_fuzz.XXXXXX";
    if (!::mkdtemp(name)) fail("no temporary folder", name);
    dir = name;
    file = dir + "/args";
    missing = dir + "/missing";
    devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) fail("cannot open", "/dev/null");
  }

  ~Files() {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  }

  void write(std::string_view content) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write", file);
    while (!content.empty()) {
      const ssize_t n = ::write(fd, content.data(), content.size());
      if (n <= 0) fail("cannot write", file);
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

// The lines of an argument file as its description gives them.
std::vector<std::string> linesOf(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    lines.emplace_back(line);
  }
  return lines;
}

void checkNumber(std::string_view text) {
  const auto real = parseFloat(text);
  const auto integer = parseTruncatedInt64(text);
  if (!real && real.error().empty()) fail("a number refused without a reason", text);
  if (!integer && integer.error().empty()) fail("an integer refused without a reason", text);
  if (integer && (!real || std::trunc(*real) != static_cast<double>(*integer))) {
    fail("an integer that is not its number truncated", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  std::string_view wordText = input.substr(0, nul);
  const std::string_view content =
      nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  const Files& f = files();
  f.write(content);

  std::vector<std::string> words;
  while (!wordText.empty()) {
    const std::size_t lf = wordText.find('\n');
    std::string word(wordText.substr(0, lf));
    wordText.remove_prefix(lf == std::string_view::npos ? wordText.size() : lf + 1);
    // Only the fuzzer's own files: "@" alone names a missing one.
    if (word.starts_with('@')) word = "@" + (word == "@" ? f.missing : f.file);
    checkNumber(word);
    words.push_back(std::move(word));
  }

  const auto read = readArgumentFile(f.file);
  if (!read) fail("an argument file does not read", read.error());
  if (*read != linesOf(content)) fail("an argument file reads other lines than it has", content);
  for (const std::string& word : *read) checkNumber(word);

  std::string address;
  std::int64_t size64 = 0;
  std::int64_t ttl = 0;
  Level level;
  Parser parser("vantrel", "The Vantrel");
  parser.flag("listen-address", "Address to listen on.").defaultText(":3101").stringVar(address);
  parser.flag("cache-max-size", "The maximum size of tokens cache")
      .defaultText("1000")
      .int64Var(size64);
  parser.flag("cache-item-ttl", "Default cache TTL").defaultText("120").int64Var(ttl).hidden();
  parser.flag("log-level", "Only log messages with the given severity or above.")
      .defaultText("info")
      .setterVar(level);

  const auto outcome = parser.parse(words);
  const Streams streams{f.devNull, f.devNull};
  if (!outcome) {
    if (outcome.error().message.empty()) fail("a refused command line without a reason", "");
    parser.writeUsage(words, f.devNull);
  } else if (*outcome != Request::none) {
    parser.perform(*outcome, words, streams);
  }
  (void)parser.completion(words);
  return 0;
}
