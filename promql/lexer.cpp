#include "promql/lexer.hpp"

#include <array>
#include <utility>

namespace vantrel::promql {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isAlphaNumeric(char c) { return isAlpha(c) || isDigit(c); }

constexpr std::array<std::pair<std::string_view, TokenKind>, 24> kKeywords = {{
    {"and", TokenKind::And},
    {"or", TokenKind::Or},
    {"unless", TokenKind::Unless},
    {"sum", TokenKind::Sum},
    {"avg", TokenKind::Avg},
    {"count", TokenKind::Count},
    {"min", TokenKind::Min},
    {"max", TokenKind::Max},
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
    // Number words.
    {"inf", TokenKind::Number},
    {"nan", TokenKind::Number},
}};

constexpr std::size_t kLongestKeyword = 12;

TokenKind classifyWord(std::string_view word) {
  if (word.size() > kLongestKeyword) return TokenKind::Identifier;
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

}  // namespace

bool isAggregator(TokenKind kind) { return kind >= TokenKind::Sum && kind <= TokenKind::Quantile; }

Token Lexer::make(TokenKind kind, std::size_t start, std::size_t end, bool word) const {
  return Token{kind, word, start, input_.substr(start, end - start)};
}

Token Lexer::error(std::size_t start, std::string_view reason) const {
  return Token{TokenKind::Error, false, start, reason};
}

Token Lexer::next() {
  const std::size_t n = input_.size();
  // Blanks and comments between tokens.
  while (pos_ < n) {
    char c = input_[pos_];
    if (isSpace(c)) {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < n && input_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
  const std::size_t start = pos_;
  if (pos_ >= n) return make(TokenKind::End, start, start);

  const char c = input_[pos_++];
  const char peek = pos_ < n ? input_[pos_] : '\0';
  auto one = [&](TokenKind kind) { return make(kind, start, pos_); };
  auto two = [&](TokenKind kind) {
    ++pos_;
    return make(kind, start, pos_);
  };
  switch (c) {
    case '(':
      return one(TokenKind::LeftParen);
    case ')':
      return one(TokenKind::RightParen);
    case '{':
      return one(TokenKind::LeftBrace);
    case '}':
      return one(TokenKind::RightBrace);
    case '[':
      if (inBrackets_) return error(start, "unexpected left bracket");
      inBrackets_ = true;
      return one(TokenKind::LeftBracket);
    case ']':
      inBrackets_ = false;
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
    case '=':
      if (peek == '=') return two(TokenKind::Eql);
      if (peek == '~') return two(TokenKind::RegexMatch);
      return one(TokenKind::Assign);
    case '!':
      if (peek == '=') return two(TokenKind::Neq);
      if (peek == '~') return two(TokenKind::RegexNoMatch);
      return error(start, "unexpected character after '!'");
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
    case ':':
      if (inBrackets_) return one(TokenKind::Colon);
      return lexWord(start);
    case '@':
      return error(start, "the @ modifier is not supported");
    default:
      break;
  }
  if (isDigit(c) || (c == '.' && isDigit(peek))) return lexNumberOrDuration(start);
  if (isAlpha(c)) return lexWord(start);
  return error(start, "unexpected character");
}

Token Lexer::lexWord(std::size_t start) {
  // Inside brackets only durations are expected; a colon there ends the word.
  bool colon = false;
  while (pos_ < input_.size()) {
    char c = input_[pos_];
    if (isAlphaNumeric(c)) {
      ++pos_;
    } else if (c == ':' && !inBrackets_) {
      colon = true;
      ++pos_;
    } else {
      break;
    }
  }
  if (colon || input_[start] == ':') return make(TokenKind::MetricIdentifier, start, pos_, true);
  return make(classifyWord(input_.substr(start, pos_ - start)), start, pos_, true);
}

Token Lexer::lexNumberOrDuration(std::size_t start) {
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
  pos_ = start;
  bool hex = false;
  if (accept([](char c) { return c == '0'; }) &&
      accept([](char c) { return c == 'x' || c == 'X'; }))
    hex = true;
  if (hex) {
    acceptRun(isHexDigit);
  } else {
    acceptRun(isDigit);
  }
  if (accept([](char c) { return c == '.'; })) {
    if (hex) {
      acceptRun(isHexDigit);
    } else {
      acceptRun(isDigit);
    }
  }
  if (accept([](char c) { return c == 'e' || c == 'E'; })) {
    accept([](char c) { return c == '+' || c == '-'; });
    acceptRun(isDigit);
  }
  if (pos_ >= n || !isAlphaNumeric(input_[pos_])) return make(TokenKind::Number, start, pos_);
  const char unit = input_[pos_];
  const bool isUnit =
      unit == 's' || unit == 'm' || unit == 'h' || unit == 'd' || unit == 'w' || unit == 'y';
  if (isUnit && (pos_ + 1 >= n || !isAlphaNumeric(input_[pos_ + 1]))) {
    ++pos_;
    return make(TokenKind::Duration, start, pos_);
  }
  return error(start, "bad number or duration syntax");
}

Token Lexer::lexQuoted(std::size_t start, char quote) {
  const std::size_t n = input_.size();
  while (pos_ < n) {
    char c = input_[pos_++];
    if (c == quote) return make(TokenKind::String, start, pos_);
    if (quote == '`') continue;
    if (c == '\n') break;
    if (c == '\\') {
      // The escape itself is checked when the value is read; here it only
      // must not hide the end of the line or of the text.
      if (pos_ >= n || input_[pos_] == '\n') break;
      ++pos_;
    }
  }
  return error(start, "unterminated string");
}

}  // namespace vantrel::promql
