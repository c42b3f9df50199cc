#include "cmd/vantrel/front/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "text/utf8.hpp"

namespace vantrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when the
// front byte does not start one. `codePoint` receives the decoded value.
std::size_t utf8Sequence(std::string_view s, char32_t& codePoint) {
  const text::Utf8Char c = text::decodeUtf8(s, 0);
  if (!c.valid) return 0;
  codePoint = c.codePoint;
  return c.length;
}

constexpr char32_t kReplacement = 0xFFFD;

bool needsQuoting(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b <= ' ' || b == '=' || b == '"') return true;
    char32_t cp;
    const std::size_t n = utf8Sequence(s.substr(i), cp);
    if (n == 0 || cp == kReplacement) return true;
    i += n;
  }
  return false;
}

// Escaping can make a value six times its size: a logged value stops here
// ("..." marks the cut), so that no answer a peer sends makes a line larger
// than the largest answer taken.
constexpr std::size_t kMaxQuotedValueBytes = 8 << 20;

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < s.size();) {
    if (out.size() - start >= kMaxQuotedValueBytes) {
      out += "...";
      break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    const std::size_t n = utf8Sequence(s.substr(i), cp);
    if (n == 0 || cp == kReplacement) {
      out += "\\ufffd";
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < ' ') {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out.append(s.data() + i, n);
        }
    }
    i += n;
  }
  out += '"';
}

void appendKey(std::string& out, std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    const auto b = static_cast<unsigned char>(key[i]);
    char32_t cp;
    const std::size_t n = utf8Sequence(key.substr(i), cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (b > ' ' && b != '=' && b != '"') out.append(key.data() + i, n);
    i += n;
  }
}

void appendValue(std::string& out, std::string_view value, bool isText) {
  if (value.empty()) return;
  if ((isText && value == "null") || needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out += value;
  }
}

void appendTimestamp(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char buffer[40];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  if (now.tv_nsec != 0) {
    char fraction[12];
    int digits = std::snprintf(fraction, sizeof fraction, ".%09ld", now.tv_nsec);
    while (fraction[digits - 1] == '0') --digits;
    out.append(buffer, length).append(fraction, digits);
  } else {
    out.append(buffer, length);
  }
  out += 'Z';
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "";
}

}  // namespace

std::expected<void, std::string> LogLevel::Set(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {{"debug", Level::debug},
                                                                   {"info", Level::info},
                                                                   {"warn", Level::warn},
                                                                   {"error", Level::error}};
  for (const auto& [name, level] : kLevels) {
    if (text == name) {
      s = std::string(text);
      o = level;
      return {};
    }
  }
  return std::unexpected("unrecognized log level: " + std::string(text));
}

void appendLogfmtPair(std::string& line, std::string_view key, const LogValue& value) {
  appendKey(line, key);
  line += '=';
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    appendValue(line, *text, true);
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    appendValue(line, bytes->bytes, false);
  } else {
    line += "null";
  }
}

void Logger::log(Level level, std::initializer_list<LogPair> pairs, std::source_location where) {
  if (!enabled(level)) return;
  std::string line;
  line.reserve(128);
  line += "level=";
  line += levelName(level);
  line += " ts=";
  appendTimestamp(line);
  line += " caller=";
  appendValue(line, std::string(baseName(where.file_name())) + ':' + std::to_string(where.line()),
              true);
  for (const auto& pair : pairs) {
    line += ' ';
    appendLogfmtPair(line, pair.key, pair.value);
  }
  line += '\n';

  std::lock_guard lock(writeMutex_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a lost line never changes a request's outcome
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::unique_ptr<Logger> NewLogger(const LogLevel& level) { return std::make_unique<Logger>(level); }

}  // namespace vantrel
