#include "cmd/vantrel/auth/lenient_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>
#include <utility>

#include "cmd/vantrel/auth/rfc3339.hpp"
#include "text/utf8.hpp"

namespace vantrel::lenient {
namespace {

namespace json = boost::json;

// Replaces every byte that does not begin a well-formed UTF-8 sequence by
// U+FFFD, one per byte, as a streaming JSON reader hands strings over.
void replaceInvalidUtf8(std::string& text) {
  auto sequenceLength = [](std::string_view s, std::size_t i) -> std::size_t {
    const text::Utf8Char c = text::decodeUtf8(s, i);
    return c.valid ? c.length : 0;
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

// The field of a record that a member fills, by exact name first and then
// without regard to case.
Place pickField(std::string_view name, std::span<const Field> fields, void* object) {
  for (const Field& field : fields) {
    if (name == field.name) return field.place(object);
  }
  for (const Field& field : fields) {
    if (equalsIgnoringCase(name, field.name)) return field.place(object);
  }
  return {};
}

struct Frame {
  Place target;  // the record or list being filled; monostate while skipping
  bool isArray = false;
  std::size_t index = 0;  // next element of an array
  Place pending;          // where the value of the current member goes
};

// The parser reports one event at a time; each value lands in the place that
// the enclosing member or array element names. Events for members that no
// field wants are dropped, and duplicate members fall out naturally: each
// one decodes over what the earlier ones left.
class Decoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Decoder(Place root) : root_(root) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    Place target = next();
    if (!std::holds_alternative<Record>(target)) {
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
    Place target = next();
    if (const auto* list = std::get_if<List>(&target)) {
      list->ops->open(list->list);
    } else {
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
    if (const auto* list = std::get_if<List>(&frame.target)) {
      list->ops->close(list->list, frame.index);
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
    Frame& frame = frames_.back();
    if (const auto* record = std::get_if<Record>(&frame.target)) {
      frame.pending = pickField(text_, record->fields, record->object);
    }
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    const Place target = next();
    if (auto* text = std::get_if<std::string*>(&target)) {
      replaceInvalidUtf8(text_);
      **text = text_;
    } else if (auto* optional = std::get_if<std::optional<std::string>*>(&target)) {
      replaceInvalidUtf8(text_);
      **optional = text_;
    } else if (auto* instant = std::get_if<Instant*>(&target)) {
      **instant = text_.empty() ? std::nullopt : parseRfc3339(text_);
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }

  bool on_bool(bool value, json::error_code&) {
    const Place target = next();
    if (auto* truth = std::get_if<bool*>(&target)) {
      **truth = value;
    } else {
      markPresent(target);
    }
    return true;
  }

  bool on_null(json::error_code&) {
    const Place target = next();
    if (auto* optional = std::get_if<std::optional<std::string>*>(&target)) {
      (*optional)->reset();
    } else if (const auto* list = std::get_if<List>(&target)) {
      list->ops->null(list->list);
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static void markPresent(const Place& target) {
    if (auto* optional = std::get_if<std::optional<std::string>*>(&target)) {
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
  Place next() {
    if (frames_.empty()) return std::exchange(root_, Place{});
    Frame& frame = frames_.back();
    if (!frame.isArray) return std::exchange(frame.pending, Place{});
    const std::size_t index = frame.index++;
    if (const auto* list = std::get_if<List>(&frame.target)) {
      return list->ops->element(list->list, index);
    }
    return {};
  }

  Place root_;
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

}  // namespace

bool decode(std::string_view body, Place root) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the texts kept
  try {
    const std::optional<std::string> repaired = withLoneSurrogatesReplaced(body);
    if (repaired) body = *repaired;
    json::basic_parser<Decoder> parser(options, root);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    return !ec && used == body.size();
  } catch (const std::exception&) {
    return false;  // out of memory on a huge body
  }
}

}  // namespace vantrel::lenient
