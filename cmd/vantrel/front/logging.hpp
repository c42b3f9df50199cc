#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel {

enum class Level { debug, info, warn, error };

// The level setting filled in from the command line through Set.
class LogLevel {
 public:
  // Accepts exactly "debug", "info", "warn" or "error"; otherwise gives
  // "unrecognized log level: " and the text and keeps the setting.
  std::expected<void, std::string> Set(std::string_view text);
  // The name last accepted by Set, or the empty text.
  std::string String() const { return s; }

  bool isSet() const { return o.has_value(); }
  bool passes(Level level) const { return o && level >= *o; }

 private:
  std::string s;
  std::optional<Level> o;
};

// A value of one logged pair: a text, a byte string (logged as is), or absent.
struct Bytes {
  std::string_view bytes;
};
struct Absent {};
using LogValue = std::variant<std::string_view, Bytes, Absent>;

struct LogPair {
  std::string_view key;
  LogValue value;
};

// Appends `key=value` to `line` with the logfmt quoting and escaping rules.
void appendLogfmtPair(std::string& line, std::string_view key, const LogValue& value);

// The service logger: one logfmt line per event on standard error, written in
// one write under a lock; failed writes are ignored.
class Logger {
 public:
  explicit Logger(LogLevel level, int fd = 2) : level_(level), fd_(fd) {}

  bool enabled(Level level) const { return level_.passes(level); }

  void log(Level level, std::initializer_list<LogPair> pairs,
           std::source_location where = std::source_location::current());

 private:
  LogLevel level_;
  int fd_;
  std::mutex writeMutex_;
};

// Builds the service logger for `level`.
std::unique_ptr<Logger> NewLogger(const LogLevel& level);

}  // namespace vantrel
