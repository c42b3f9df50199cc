#include "cmd/vantrel/identity.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <variant>

namespace vantrel {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// ---------------------------------------------------------------------------
// Text helpers

// Replaces every byte that does not begin a well-formed UTF-8 sequence by
// U+FFFD, one per byte, as a streaming JSON reader hands strings over.
void replaceInvalidUtf8(std::string& text) {
  auto sequenceLength = [](std::string_view s, std::size_t i) -> std::size_t {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    const std::size_t left = s.size() - i;
    auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && continuation(byte(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3) return 0;
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      return byte(1) >= lo && byte(1) <= hi && continuation(byte(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4) return 0;
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return byte(1) >= lo && byte(1) <= hi && continuation(byte(2)) && continuation(byte(3)) ? 4
                                                                                              : 0;
    }
    return 0;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = sequenceLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return;

  std::string repaired(text, 0, i);
  while (i < text.size()) {
    const std::size_t n = sequenceLength(text, i);
    if (n == 0) {
      repaired += "\xEF\xBF\xBD";
      ++i;
    } else {
      repaired.append(text, i, n);
      i += n;
    }
  }
  text = std::move(repaired);
}

// Whether a member name equals `key` (lower-case ASCII) without regard to
// letter case. Besides ASCII letters, the Kelvin sign and the long s fold to
// "k" and "s" under Unicode simple case folding.
bool equalsIgnoringCase(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (const char want : key) {
    if (i >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != want) return false;
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      if (want != 'k') return false;
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      if (want != 's') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// ---------------------------------------------------------------------------
// RFC 3339 instants

std::optional<system_clock::time_point> parseRfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  };
  auto literal = [&](std::string_view accepted) {
    if (pos < text.size() && accepted.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };

  const auto year = digits(4);
  if (!year || !literal("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !literal("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !literal("Tt")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !literal(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !literal(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;

  std::chrono::nanoseconds fraction{0};
  if (literal(".")) {
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }

  std::chrono::minutes offset{0};
  if (!literal("Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const bool east = text[pos] == '+';
    ++pos;
    const auto offsetHours = digits(2);
    if (!offsetHours || !literal(":")) return std::nullopt;
    const auto offsetMinutes = digits(2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offset = std::chrono::hours(*offsetHours) + std::chrono::minutes(*offsetMinutes);
    if (!east) offset = -offset;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // Whole seconds first: every four-digit year fits in them.
  const std::chrono::sys_seconds seconds = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                           std::chrono::minutes(*minute) +
                                           std::chrono::seconds(*second) - offset;
  constexpr std::chrono::sys_seconds kEarliest = std::chrono::sys_days(std::chrono::year_month_day{
      std::chrono::year(1970), std::chrono::January, std::chrono::day(1)});
  constexpr std::chrono::sys_seconds kLatest = std::chrono::sys_days(std::chrono::year_month_day{
      std::chrono::year(2200), std::chrono::January, std::chrono::day(1)});
  if (seconds < kEarliest) return system_clock::time_point(kEarliest.time_since_epoch());
  if (seconds >= kLatest) return system_clock::time_point(kLatest.time_since_epoch());
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds.time_since_epoch() + fraction));
}

// ---------------------------------------------------------------------------
// Streaming decoder
//
// The parser reports one event at a time; each value lands in the target that
// the enclosing member or array element names. Events for members that no
// field wants are dropped, so the document is never held as a tree and
// duplicate members fall out naturally: each one decodes over what the
// earlier ones left.

using TokenRoles = std::vector<TokenRole>;
using SessionRoles = std::optional<std::vector<SessionRole>>;
using OptionalText = std::optional<std::string>;

using Target =
    std::variant<std::monostate,  // nothing: the value is skipped
                 ValidatedToken*, Token*, TokenProject*, TokenDomain*, TokenRoles*, TokenRole*,
                 Session*, SessionRoles*, SessionRole*, std::string*, OptionalText*, bool*>;

struct Frame {
  Target target;  // the record or list being filled; monostate while skipping
  bool isArray = false;
  std::size_t index = 0;  // next element of an array
  Target pending;         // where the value of the current member goes
};

// The field of a record that a member fills, by exact name first and then
// without regard to case.
template <std::size_t N>
Target pickField(std::string_view name,
                 const std::array<std::pair<std::string_view, Target>, N>& fields) {
  for (const auto& [key, target] : fields) {
    if (name == key) return target;
  }
  for (const auto& [key, target] : fields) {
    if (equalsIgnoringCase(name, key)) return target;
  }
  return {};
}

class Decoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Decoder(Target root, std::string* expiresAt) : root_(root), expiresAt_(expiresAt) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    Target target = next();
    if (!isRecord(target)) {
      markPresent(target);
      target = {};
    }
    frames_.push_back(Frame{.target = target, .isArray = false, .index = 0, .pending = {}});
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    Target target = next();
    if (auto* roles = std::get_if<SessionRoles*>(&target)) {
      if (!**roles) (*roles)->emplace();
    } else if (!std::holds_alternative<TokenRoles*>(target)) {
      markPresent(target);
      target = {};
    }
    frames_.push_back(Frame{.target = target, .isArray = true, .index = 0, .pending = {}});
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    const Frame& frame = frames_.back();
    // Elements beyond this array's length are left over from an earlier
    // duplicate member.
    if (auto* roles = std::get_if<TokenRoles*>(&frame.target)) {
      (*roles)->resize(frame.index);
    } else if (auto* sessionRoles = std::get_if<SessionRoles*>(&frame.target)) {
      (**sessionRoles)->resize(frame.index);
    }
    frames_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    frames_.back().pending = fieldFor(frames_.back().target, text_);
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    const Target target = next();
    if (auto* text = std::get_if<std::string*>(&target)) {
      replaceInvalidUtf8(text_);
      **text = text_;
    } else if (auto* optional = std::get_if<OptionalText*>(&target)) {
      replaceInvalidUtf8(text_);
      **optional = text_;
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }

  bool on_bool(bool value, json::error_code&) {
    const Target target = next();
    if (auto* truth = std::get_if<bool*>(&target)) {
      **truth = value;
    } else {
      markPresent(target);
    }
    return true;
  }

  bool on_null(json::error_code&) {
    const Target target = next();
    if (auto* optional = std::get_if<OptionalText*>(&target)) {
      (*optional)->reset();
    } else if (auto* roles = std::get_if<TokenRoles*>(&target)) {
      (*roles)->clear();
    } else if (auto* sessionRoles = std::get_if<SessionRoles*>(&target)) {
      (*sessionRoles)->reset();
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static bool isRecord(const Target& target) {
    return std::holds_alternative<ValidatedToken*>(target) ||
           std::holds_alternative<Token*>(target) ||
           std::holds_alternative<TokenProject*>(target) ||
           std::holds_alternative<TokenDomain*>(target) ||
           std::holds_alternative<TokenRole*>(target) || std::holds_alternative<Session*>(target) ||
           std::holds_alternative<SessionRole*>(target);
  }

  // A text that may be absent becomes present (and stays as it was, empty if
  // new) when its member holds a value of another type.
  static void markPresent(const Target& target) {
    if (auto* optional = std::get_if<OptionalText*>(&target)) {
      if (!**optional) (*optional)->emplace();
    }
  }

  bool scalar() {
    markPresent(next());
    return true;
  }

  // Where the value that begins now goes. Every array element takes a place
  // in its list, whatever its type, and a place already there from an earlier
  // duplicate member is decoded over.
  Target next() {
    if (frames_.empty()) return std::exchange(root_, Target{});
    Frame& frame = frames_.back();
    if (!frame.isArray) return std::exchange(frame.pending, Target{});
    const std::size_t index = frame.index++;
    if (auto* roles = std::get_if<TokenRoles*>(&frame.target)) {
      if ((*roles)->size() <= index) (*roles)->resize(index + 1);
      return &(**roles)[index];
    }
    if (auto* sessionRoles = std::get_if<SessionRoles*>(&frame.target)) {
      auto& list = ***sessionRoles;
      if (list.size() <= index) list.resize(index + 1);
      return &list[index];
    }
    return {};
  }

  Target fieldFor(const Target& record, std::string_view name) const {
    using Field = std::pair<std::string_view, Target>;
    if (auto* validated = std::get_if<ValidatedToken*>(&record)) {
      return pickField(name, std::array{Field{"token", &(*validated)->Token}});
    }
    if (auto* token = std::get_if<Token*>(&record)) {
      return pickField(
          name, std::array{Field{"project", &(*token)->Project}, Field{"roles", &(*token)->Roles},
                           Field{"expires_at", expiresAt_}});
    }
    if (auto* project = std::get_if<TokenProject*>(&record)) {
      return pickField(
          name, std::array{Field{"domain", &(*project)->Domain}, Field{"id", &(*project)->Id},
                           Field{"name", &(*project)->Name}});
    }
    if (auto* domain = std::get_if<TokenDomain*>(&record)) {
      return pickField(name, std::array{Field{"id", &(*domain)->Id}});
    }
    if (auto* role = std::get_if<TokenRole*>(&record)) {
      return pickField(name, std::array{Field{"name", &(*role)->Name}});
    }
    if (auto* session = std::get_if<Session*>(&record)) {
      return pickField(name, std::array{Field{"is_superuser", &(*session)->IsSuperuser},
                                        Field{"roles", &(*session)->Roles},
                                        Field{"domain_id", &(*session)->DomainId},
                                        Field{"project_id", &(*session)->ProjectId}});
    }
    if (auto* role = std::get_if<SessionRole*>(&record)) {
      return pickField(name, std::array{Field{"id", &(*role)->Id}});
    }
    return {};
  }

  Target root_;
  std::string* expiresAt_;
  std::vector<Frame> frames_;
  std::string text_;  // the key or string being read, across its parts
};

// As deep as documents may nest before they count as malformed.
constexpr std::size_t kMaxDepth = 10000;

// The value of the four hexadecimal digits at `at`, if there are four.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The body with every "\u" escape of a lone UTF-16 surrogate turned into one
// of U+FFFD, or nothing when it has none. The parser refuses such escapes
// outright, while a lenient reader decodes the rest of the document and
// puts U+FFFD in their place. Outside strings a backslash is a syntax error
// either way, so escapes need not be told apart from other text.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view body) {
  std::optional<std::string> repaired;
  std::size_t copied = 0;  // of body, into repaired
  std::size_t i = body.find('\\');
  while (i != std::string_view::npos && i + 1 < body.size()) {
    if (body[i + 1] != 'u') {
      i = body.find('\\', i + 2);
      continue;
    }
    const auto unit = hex4(body, i + 2);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      i = body.find('\\', i + 2);
      continue;
    }
    if (*unit <= 0xDBFF && body.substr(i + 6, 2) == "\\u") {
      const auto low = hex4(body, i + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i = body.find('\\', i + 12);
        continue;
      }
    }
    if (!repaired) repaired.emplace();
    repaired->append(body.substr(copied, i - copied));
    repaired->append("\\uFFFD");
    copied = i + 6;
    i = body.find('\\', i + 6);
  }
  if (repaired) repaired->append(body.substr(copied));
  return repaired;
}

// Runs the decoder over the whole body. False when the body is not exactly
// one well-formed JSON value, blanks around it aside.
bool decodeInto(std::string_view body, Target root, std::string* expiresAt) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the texts kept
  try {
    const std::optional<std::string> repaired = withLoneSurrogatesReplaced(body);
    if (repaired) body = *repaired;
    json::basic_parser<Decoder> parser(options, root, expiresAt);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    return !ec && used == body.size();
  } catch (const std::exception&) {
    return false;  // out of memory on a huge body
  }
}

// The member pointer lets one test serve both role types, which keep the role in Name or in Id.
// The comparison is case-sensitive, and an empty list gives false.
bool anyRoleNamed(const auto& roles, auto member) {
  return std::any_of(roles.begin(), roles.end(), [&](const auto& role) {
    return role.*member == "admin" || role.*member == "viewer";
  });
}

}  // namespace

std::optional<std::string> Token::GetProjectId() const {
  if (Project.Id.empty()) return std::nullopt;
  return Project.Id;
}

bool Token::IsAdmin() const {
  return Project.Name == "admin" && Project.Domain.Id == "default" &&
         anyRoleNamed(Roles, &TokenRole::Name);
}

std::optional<std::string> Session::GetProjectId() const {
  if (!ProjectId || ProjectId->empty()) return std::nullopt;
  return ProjectId;
}

bool Session::IsAdmin() const {
  if (IsSuperuser) return true;
  // Only a domain that is present and different rules the caller out: an absent one passes, but an
  // empty text does not. A superuser has already been accepted above, whatever the domain.
  if (DomainId && *DomainId != "default") return false;
  if (!Roles) return false;
  return anyRoleNamed(*Roles, &SessionRole::Id);
}

ValidatedToken decodeValidatedToken(std::string_view body) {
  ValidatedToken document;
  std::string expiresAt;
  if (!decodeInto(body, &document, &expiresAt)) return ValidatedToken{};
  if (!expiresAt.empty()) document.Token.ExpiresAt = parseRfc3339(expiresAt);
  return document;
}

Token decodeToken(std::string_view body) { return decodeValidatedToken(body).Token; }

Session decodeSession(std::string_view body) {
  Session document;
  if (!decodeInto(body, &document, nullptr)) return Session{};
  return document;
}

}  // namespace vantrel
