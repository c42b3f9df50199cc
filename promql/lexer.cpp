/*
 * Splits an expression text into tokens, one per call, with a hand-written scanner. Flags for an
 * open brace, an open bracket and a pending duration choose the rules for the next token: braces
 * have their own scanner, and elsewhere the first character leads to the word, number or string
 * scanner. Each moves pos_ past what it takes, and the token views the input from its start to
 * pos_, so the input must outlive the tokens. The first error is final: every later call gives
 * End.
 */
#include "promql/lexer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace vantrel::promql {
namespace {

// These tests are plain ASCII and ignore the locale; a byte of 0x80 or above belongs to none of
// the classes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isAlphaNumeric(char c) { return isAlpha(c) || isDigit(c); }

constexpr std::array<std::pair<std::string_view, TokenKind>, 28> kKeywords = {{
    {"and", TokenKind::And},
    {"or", TokenKind::Or},
    {"unless", TokenKind::Unless},
    {"atan2", TokenKind::Atan2},
    {"sum", TokenKind::Sum},
    {"avg", TokenKind::Avg},
    {"count", TokenKind::Count},
    {"min", TokenKind::Min},
    {"max", TokenKind::Max},
    {"group", TokenKind::Group},
    {"stddev", TokenKind::Stddev},
    {"stdvar", TokenKind::Stdvar},
    {"topk", TokenKind::Topk},
    {"bottomk", TokenKind::Bottomk},
    {"count_values", TokenKind::CountValues},
    {"quantile", TokenKind::Quantile},
    {"offset", TokenKind::Offset},
    {"by", TokenKind::By},
    {"without", TokenKind::Without},
    {"on", TokenKind::On},
    {"ignoring", TokenKind::Ignoring},
    {"group_left", TokenKind::GroupLeft},
    {"group_right", TokenKind::GroupRight},
    {"bool", TokenKind::Bool},
    {"start", TokenKind::Start},
    {"end", TokenKind::EndKeyword},
    // Number words.
    {"inf", TokenKind::Number},
    {"nan", TokenKind::Number},
}};

// The length of "count_values". It also sizes the folding buffer below, so a longer keyword would
// never be found unless this grows with it.
constexpr std::size_t kLongestKeyword = 12;

// Keywords match in any letter case, so "SUM" gives Sum and "NaN" gives Number. Only the
// comparison uses the folded copy; the token's text keeps the spelling of the input.
TokenKind classifyWord(std::string_view word) {
  if (word.empty() || word.size() > kLongestKeyword) return TokenKind::Identifier;
  char lower[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, word.size());
  for (const auto& [text, kind] : kKeywords) {
    if (text == folded) return kind;
  }
  return TokenKind::Identifier;
}

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kEndOfInput = 0xFFFFFFFF;

// Decodes the UTF-8 character at `pos` as Go does: an invalid sequence is
// U+FFFD one byte long.
char32_t decodeRune(std::string_view s, std::size_t pos, std::size_t& width) {
  if (pos >= s.size()) {
    width = 0;
    return kEndOfInput;
  }
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Holds for every failure below; the full length is set only after the character has passed all
  // the tests.
  width = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t c;
  char32_t min;
  // Bytes 0xC0, 0xC1 and 0xF5 upwards cannot begin a valid character, and 0x80 to 0xBF only
  // continue one, so all of these reach the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (pos + n > s.size()) return kRuneError;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: 0xC3 0xA9 starts as 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    c = c << 6 | (b & 0x3F);
  }
  // Refuses characters spelt with more bytes than they need, such as 0xE0 0x80 0x80 for zero, as
  // well as surrogates and values past the last code point.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kRuneError;
  width = n;
  return c;
}

// The character as Go's %q shows a rune, near enough for a message.
std::string quoteRune(std::string_view s, std::size_t pos) {
  std::size_t width = 0;
  const char32_t c = decodeRune(s, pos, width);
  std::string out = "'";
  if (c == kEndOfInput) return "EOF";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c < 0x80) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out.append(s.substr(pos, width));
  }
  out += '\'';
  return out;
}

}  // namespace

// Relies on the aggregation operators standing together in TokenKind, with Sum first and Group
// last.
bool isAggregator(TokenKind kind) { return kind >= TokenKind::Sum && kind <= TokenKind::Group; }

Token Lexer::make(TokenKind kind, std::size_t start, std::size_t end, bool word) const {
  return Token{kind, word, start, input_.substr(start, end - start)};
}

// The reason is copied because callers often pass a temporary string. The token views that copy,
// so its text lasts only as long as the lexer stays alive and in place.
Token Lexer::error(std::size_t start, std::string_view reason) {
  failed_ = true;
  errorText_.assign(reason);
  return Token{TokenKind::Error, false, start, errorText_};
}

Token Lexer::next() {
  const std::size_t n = input_.size();
  if (failed_) return make(TokenKind::End, n, n);
  if (braceOpen_) return nextInBraces();
  if (durationNext_) {
    // "[" takes spaces and then a duration, not a comment or anything else.
    durationNext_ = false;
    while (pos_ < n && isSpace(input_[pos_])) ++pos_;
    // The number scanner accepts an empty run of digits, so "[]" and a "[" at the end of the input
    // both report a missing unit.
    return lexNumberOrDuration(pos_, true);
  }
  // Blanks and comments between tokens; a comment ends at LF or CR.
  while (pos_ < n) {
    char c = input_[pos_];
    if (isSpace(c)) {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < n && input_[pos_] != '\n' && input_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
  const std::size_t start = pos_;
  if (pos_ >= n) {
    // An open brace needs no test here, since nextInBraces reports it. With both others open, as
    // in "(a[5m", the parenthesis is the one named.
    if (parenDepth_ != 0) return error(start, "unclosed left parenthesis");
    if (bracketOpen_) return error(start, "unclosed left bracket");
    return make(TokenKind::End, start, start);
  }

  const char c = input_[pos_++];
  // At the end of the input the zero byte matches none of the second characters tested below.
  const char peek = pos_ < n ? input_[pos_] : '\0';
  auto one = [&](TokenKind kind) { return make(kind, start, pos_); };
  auto two = [&](TokenKind kind) {
    ++pos_;
    return make(kind, start, pos_);
  };
  switch (c) {
    case '(':
      ++parenDepth_;
      return one(TokenKind::LeftParen);
    case ')':
      if (--parenDepth_ < 0) return error(start, "unexpected right parenthesis ')'");
      return one(TokenKind::RightParen);
    case '{':
      braceOpen_ = true;
      return one(TokenKind::LeftBrace);
    case '[':
      // Brackets do not nest, so a flag is enough where parentheses need a depth. Resetting
      // gotColon_ gives each pair its own single separator.
      if (bracketOpen_) return error(start, "unexpected left bracket '['");
      bracketOpen_ = true;
      gotColon_ = false;
      durationNext_ = true;
      return one(TokenKind::LeftBracket);
    case ']':
      if (!bracketOpen_) return error(start, "unexpected right bracket ']'");
      bracketOpen_ = false;
      return one(TokenKind::RightBracket);
    case ',':
      return one(TokenKind::Comma);
    case '+':
      return one(TokenKind::Add);
    case '-':
      return one(TokenKind::Sub);
    case '*':
      return one(TokenKind::Mul);
    case '/':
      return one(TokenKind::Div);
    case '%':
      return one(TokenKind::Mod);
    case '^':
      return one(TokenKind::Pow);
    case '@':
      return one(TokenKind::At);
    case '=':
      if (peek == '=') return two(TokenKind::Eql);
      // Regular-expression matchers are tokens only inside braces.
      if (peek == '~') return error(start, "unexpected character after '=': '~'");
      return one(TokenKind::Assign);
    case '!':
      if (peek == '=') return two(TokenKind::Neq);
      return error(start, "unexpected character after '!': " + quoteRune(input_, pos_));
    case '<':
      if (peek == '=') return two(TokenKind::Lte);
      return one(TokenKind::Lss);
    case '>':
      if (peek == '=') return two(TokenKind::Gte);
      return one(TokenKind::Gtr);
    case '"':
    case '\'':
    case '`':
      return lexQuoted(start, c);
    default:
      break;
  }
  // A dot begins a number only when a digit follows, so ".5" is one token and a lone "." is an
  // error.
  if (isDigit(c) || (c == '.' && isDigit(peek))) return lexNumberOrDuration(start, false);
  if (isAlpha(c) || c == ':') {
    // Outside brackets a leading ":" begins a metric name. In "x[1h:5m]" the tokens after "[" are
    // a duration, a colon, a duration and "]".
    if (!bracketOpen_) return lexWord(start);
    // Inside brackets any letter, like ":", separates range and step.
    if (gotColon_) return error(start, "unexpected colon " + quoteRune(input_, start));
    gotColon_ = true;
    return one(TokenKind::Colon);
  }
  return error(start, "unexpected character: " + quoteRune(input_, start));
}

// Serves every call from the one after "{" until "}" clears braceOpen_. Numbers and arithmetic
// operators are errors here, and so is the end of the input.
Token Lexer::nextInBraces() {
  const std::size_t n = input_.size();
  while (pos_ < n) {
    if (isSpace(input_[pos_])) {
      ++pos_;
    } else if (input_[pos_] == '#') {
      while (pos_ < n && input_[pos_] != '\n' && input_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
  const std::size_t start = pos_;
  if (pos_ >= n) return error(start, "unexpected end of input inside braces");
  const char c = input_[pos_++];
  const char peek = pos_ < n ? input_[pos_] : '\0';
  switch (c) {
    case ',':
      return make(TokenKind::Comma, start, pos_);
    case '"':
    case '\'':
    case '`':
      return lexQuoted(start, c);
    case '=':
      if (peek == '~') {
        ++pos_;
        return make(TokenKind::RegexMatch, start, pos_);
      }
      return make(TokenKind::Assign, start, pos_);
    case '!':
      if (peek == '~' || peek == '=') {
        ++pos_;
        return make(peek == '~' ? TokenKind::RegexNoMatch : TokenKind::Neq, start, pos_);
      }
      return error(start,
                   "unexpected character after '!' inside braces: " + quoteRune(input_, pos_));
    case '{':
      return error(start, "unexpected left brace '{'");
    case '}':
      braceOpen_ = false;
      return make(TokenKind::RightBrace, start, pos_);
    default:
      break;
  }
  if (isAlpha(c)) {
    // Inside braces every word is a label name, keywords included.
    while (pos_ < n && isAlphaNumeric(input_[pos_])) ++pos_;
    // Unlike a metric name, a label name stops at ":", which the next call then refuses.
    return make(TokenKind::Identifier, start, pos_);
  }
  return error(start, "unexpected character inside braces: " + quoteRune(input_, start));
}

Token Lexer::lexWord(std::size_t start) {
  bool colon = false;
  while (pos_ < input_.size()) {
    char c = input_[pos_];
    if (isAlphaNumeric(c)) {
      ++pos_;
    } else if (c == ':') {
      colon = true;
      ++pos_;
    } else {
      break;
    }
  }
  // The caller has already taken the first character, so the loop misses a leading colon. A colon
  // anywhere rules out a keyword: "sum:rate" is a metric name.
  if (colon || input_[start] == ':') return make(TokenKind::MetricIdentifier, start, pos_, true);
  return make(classifyWord(input_.substr(start, pos_ - start)), start, pos_, true);
}

// Moves pos_ over the longest number shape and tells whether it ends cleanly. On failure pos_
// stays put, and acceptDurationUnits goes on from there: "5m" stops at "m". Only the shape is
// checked, so "1e" passes without exponent digits.
bool Lexer::scanNumber() {
  const std::size_t n = input_.size();
  auto accept = [&](auto pred) {
    if (pos_ < n && pred(input_[pos_])) {
      ++pos_;
      return true;
    }
    return false;
  };
  auto acceptRun = [&](auto pred) {
    while (pos_ < n && pred(input_[pos_])) ++pos_;
  };
  bool hex = false;
  if (accept([](char c) { return c == '0'; }) &&
      accept([](char c) { return c == 'x' || c == 'X'; }))
    hex = true;
  auto digits = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  // In hexadecimal "e" is a digit, so "0x1e5" is taken whole here and no exponent is left to read.
  acceptRun(digits);
  if (accept([](char c) { return c == '.'; })) acceptRun(digits);
  if (accept([](char c) { return c == 'e' || c == 'E'; })) {
    accept([](char c) { return c == '+' || c == '-'; });
    acceptRun(isDigit);
  }
  return pos_ >= n || !isAlphaNumeric(input_[pos_]);
}

// Unit letters after the number of a duration, and further number and unit
// pairs; which sequences are valid is for the duration's parser to say.
bool Lexer::acceptDurationUnits() {
  const std::size_t n = input_.size();
  auto accept = [&](std::string_view set) {
    if (pos_ < n && set.find(input_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  };
  if (!accept("smhdwy")) return false;
  // This is the "s" of "ms". It is accepted after any unit, so "5hs" also becomes a Duration
  // token, which parseDuration refuses.
  accept("s");
  while (accept("0123456789")) {
    while (accept("0123456789")) {
    }
    // No "y" here: years are the largest unit and can only come first.
    if (!accept("smhdw")) return false;
    accept("s");
  }
  return pos_ >= n || !isAlphaNumeric(input_[pos_]);
}

Token Lexer::lexNumberOrDuration(std::size_t start, bool durationOnly) {
  // Goes back to the start, as the caller may have taken the first character already.
  pos_ = start;
  if (scanNumber()) {
    if (durationOnly) return error(start, "missing unit character in duration");
    return make(TokenKind::Number, start, pos_);
  }
  if (acceptDurationUnits()) return make(TokenKind::Duration, start, pos_);
  std::string reason =
      durationOnly ? "bad duration syntax: \"" : "bad number or duration syntax: \"";
  // The extra one includes the character that stopped the scan, so "5mx" is quoted whole; a long
  // run of digits is cut at 40 bytes.
  reason.append(input_.substr(start, std::min<std::size_t>(pos_ - start + 1, 40)));
  reason += '"';
  return error(start, reason);
}

// Finds the closing quote and checks the escapes on the way without decoding them, so whoever uses
// the token's text must still unescape it. pos_ is just past the opening quote on entry.
Token Lexer::lexQuoted(std::size_t start, char quote) {
  const std::size_t n = input_.size();
  auto fail = [&](std::string_view reason) { return error(start, reason); };
  while (true) {
    std::size_t width = 0;
    const char32_t c = decodeRune(input_, pos_, width);
    if (c == kEndOfInput) {
      return fail(quote == '`' ? "unterminated raw string" : "unterminated quoted string");
    }
    pos_ += width;
    // Like Prometheus, U+FFFD itself counts as a broken character.
    if (c == kRuneError) return fail("invalid UTF-8 rune");
    if (c == static_cast<unsigned char>(quote)) return make(TokenKind::String, start, pos_);
    // In a raw string backslashes and line breaks are ordinary characters.
    if (quote == '`') continue;
    if (c == '\n') return fail("unterminated quoted string");
    if (c != '\\') continue;
    // An escape: the character after the backslash, then its digits.
    if (pos_ >= n) return fail("escape sequence not terminated");
    const char e = input_[pos_++];
    int digits = 0;
    unsigned base = 16;
    char32_t max = 0x10FFFF;
    switch (e) {
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
      case '\\':
        // Continues the outer loop, as these escapes have no digits to read.
        continue;
      case 'x':
        digits = 2, max = 0xFF;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        // Only the string's own quote may be escaped: \' is refused inside double quotes.
        if (e == quote) continue;
        if (e < '0' || e > '7') return fail("unknown escape sequence");
        // An octal escape has three digits, and the first is already in e. \101 is 1 * 64 + 0 * 8
        // + 1 = 65, while \400 comes to 256 and exceeds the limit.
        digits = 2, base = 8, max = 0xFF;
        break;
    }
    char32_t value = base == 8 ? static_cast<char32_t>(e - '0') : 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= n) return fail("escape sequence not terminated");
      const char d = input_[pos_++];
      // Sixteen is too large for either base, so a character that is no digit fails the test
      // below, as "8" does in octal.
      unsigned v = 16;
      if (isDigit(d)) {
        v = static_cast<unsigned>(d - '0');
      } else if (isHexDigit(d)) {
        v = static_cast<unsigned>((d | 0x20) - 'a' + 10);
      }
      if (v >= base) return fail("illegal character in escape sequence");
      // Cannot overflow: the longest escape has eight hexadecimal digits, exactly 32 bits.
      value = value * base + v;
    }
    if (value > max || (value >= 0xD800 && value < 0xE000)) {
      return fail("escape sequence is an invalid Unicode code point");
    }
  }
}

}  // namespace vantrel::promql
