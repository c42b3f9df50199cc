#include "http/server/multipart.hpp"

#include <string>
#include <utility>
#include <vector>

#include "http/server/media_type.hpp"
#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

using Header = std::pair<std::string, std::string>;  // lower-cased name, value

std::string_view firstHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Walks one body; positions are offsets into it. Lines end in CRLF, or in LF
// alone when the first delimiter line does, as some clients write them.
class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary)
      : body_(body),
        dashBoundary_("--" + std::string(boundary)),
        nlDashBoundary_("\r\n" + dashBoundary_) {}

  std::optional<Values> fields() {
    Values out;
    for (;;) {
      const Step step = nextPart();
      if (step == Step::kEnd) return out;
      if (step == Step::kBroken) return std::nullopt;
      if (++partsRead_ > kMaxMultipartParts) return std::nullopt;

      std::vector<Header> headers;
      if (!readHeaders(headers)) return std::nullopt;
      const auto content = readContent();
      if (!content) return std::nullopt;

      const auto disposition = parseMediaType(firstHeader(headers, "content-disposition"));
      if (!disposition || disposition->type != "form-data") continue;
      const auto name = disposition->parameter("name");
      if (!name || name->empty()) continue;
      if (isFile(*disposition)) continue;

      if (equalsIgnoreCaseAscii(firstHeader(headers, "content-transfer-encoding"),
                                "quoted-printable")) {
        auto decoded = decodeQuotedPrintable(*content);
        if (!decoded) return std::nullopt;
        out.emplace_back(std::string(*name), std::move(*decoded));
      } else {
        out.emplace_back(std::string(*name), std::string(*content));
      }
    }
  }

 private:
  enum class Step { kPart, kEnd, kBroken };

  static bool isFile(const MediaType& disposition) {
    for (const auto& [key, value] : disposition.parameters) {
      if (key == "filename" && !value.empty()) return true;
      if (key.starts_with("filename*")) return true;  // an extended (RFC 2231) file name
    }
    return false;
  }

  // The next line including its line feed; `complete` is false for a last
  // line without one.
  std::string_view readLine(bool& complete) {
    const std::size_t lf = body_.find('\n', pos_);
    complete = lf != std::string_view::npos;
    const std::size_t end = complete ? lf + 1 : body_.size();
    const std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

  bool isDelimiterLine(std::string_view line) {
    if (!line.starts_with(dashBoundary_)) return false;
    const std::string_view rest = skipBlanks(line.substr(dashBoundary_.size()));
    if (partsRead_ == 0 && rest == "\n") {
      nl_ = "\n";
      nlDashBoundary_.erase(0, 1);
    }
    return rest == nl_;
  }

  bool isFinalLine(std::string_view line) const {
    if (!line.starts_with(dashBoundary_) || !line.substr(dashBoundary_.size()).starts_with("--")) {
      return false;
    }
    const std::string_view rest = skipBlanks(line.substr(dashBoundary_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  // Skips the preamble, or the line break between a part and the next
  // delimiter, and consumes the delimiter line.
  Step nextPart() {
    bool expectNewPart = false;
    for (;;) {
      if (pos_ >= body_.size()) return Step::kBroken;
      bool complete = false;
      const std::string_view line = readLine(complete);
      if (!complete) return isFinalLine(line) ? Step::kEnd : Step::kBroken;
      if (isDelimiterLine(line)) return Step::kPart;
      if (isFinalLine(line)) return Step::kEnd;
      if (expectNewPart) return Step::kBroken;
      if (partsRead_ == 0) continue;  // preamble
      if (line == nl_) {
        expectNewPart = true;
        continue;
      }
      return Step::kBroken;
    }
  }

  // A part's head: lines up to an empty one; a line starting with a blank
  // continues the previous one.
  bool readHeaders(std::vector<Header>& headers) {
    bool first = true;
    for (;;) {
      bool complete = false;
      if (pos_ >= body_.size()) return false;
      std::string_view line = readLine(complete);
      if (!complete) return false;
      line = stripLineEnd(line);
      if (line.empty()) return true;
      if (first && (line.front() == ' ' || line.front() == '\t')) return false;
      first = false;

      std::string joined(trimBlanks(line));
      while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) {
        const std::string_view more = trimBlanks(stripLineEnd(readLine(complete)));
        if (!complete) return false;
        if (more.empty()) break;
        joined += ' ';
        joined += more;
      }
      const std::size_t colon = joined.find(':');
      if (colon == std::string::npos) return false;
      std::string_view key = std::string_view(joined).substr(0, colon);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      if (key.empty()) continue;
      headers.emplace_back(toLowerAscii(key),
                           std::string(skipBlanks(std::string_view(joined).substr(colon + 1))));
    }
  }

  static std::string_view stripLineEnd(std::string_view line) {
    if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
    if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
    return line;
  }

  // Whether `at` (where `prefix` was found) ends a part: the delimiter must
  // be followed by the end, a blank, a line break or "--".
  bool delimiterFollows(std::size_t at, std::size_t prefixSize) const {
    const std::size_t after = at + prefixSize;
    if (after == body_.size()) return true;
    const char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  }

  // A part's content: everything up to the line break before the next
  // delimiter. Gives nothing when no delimiter follows.
  std::optional<std::string_view> readContent() {
    const std::size_t start = pos_;
    if (body_.substr(start).starts_with(dashBoundary_) &&
        delimiterFollows(start, dashBoundary_.size())) {
      return body_.substr(start, 0);
    }
    std::size_t from = start;
    for (;;) {
      const std::size_t at = body_.find(nlDashBoundary_, from);
      if (at == std::string_view::npos) return std::nullopt;
      if (delimiterFollows(at, nlDashBoundary_.size())) {
        pos_ = at;
        return body_.substr(start, at - start);
      }
      from = at + nlDashBoundary_.size();
    }
  }

  // Quoted-printable as mail and form clients write it: "=XX" escapes, soft
  // line breaks ("=" at a line's end), white space at a line's end dropped,
  // bare line breaks and bytes above 0x7f passed through, and a "=" not
  // followed by two hexadecimal digits taken literally except at a line's end.
  static std::optional<std::string> decodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      const bool lastLine = lf == std::string_view::npos;
      const std::string_view whole = text.substr(0, lastLine ? text.size() : lf + 1);
      text.remove_prefix(whole.size());

      std::string_view line = whole;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                               line.back() == '\n')) {
        line.remove_suffix(1);
      }
      std::string_view lineEnd;
      if (line.ends_with('=')) {
        const std::string_view stripped = whole.substr(line.size());
        line.remove_suffix(1);
        const bool atEnd = stripped.empty() && !line.empty() && lastLine;
        if (!stripped.starts_with('\n') && !stripped.starts_with("\r\n") && !atEnd) {
          return std::nullopt;
        }
      } else if (whole.ends_with("\r\n")) {
        lineEnd = "\r\n";
      } else if (whole.ends_with('\n')) {
        lineEnd = "\n";
      }

      for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '=') {
          const int hi = i + 1 < line.size() ? hexValue(line[i + 1]) : -1;
          const int lo = i + 2 < line.size() ? hexValue(line[i + 2]) : -1;
          if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            continue;
          }
          if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
            out.push_back('=');
            continue;
          }
          return std::nullopt;
        }
        if (c == '\t' || c == '\r' || c == '\n' || c >= 0x80 || (c >= ' ' && c <= '~')) {
          out.push_back(static_cast<char>(c));
          continue;
        }
        return std::nullopt;
      }
      out += lineEnd;
    }
    return out;
  }

  std::string_view body_;
  std::string dashBoundary_;
  std::string nlDashBoundary_;
  std::string_view nl_ = "\r\n";
  std::size_t pos_ = 0;
  std::size_t partsRead_ = 0;
};

}  // namespace

std::optional<Values> parseMultipartFields(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  return Reader(body, boundary).fields();
}

}  // namespace vantrel::http
