#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::promql {

enum class TokenKind : std::uint8_t {
  End,
  Error,  // text holds the reason
  Identifier,
  MetricIdentifier,  // a word holding ":"
  Number,
  String,    // text holds the quotes as written
  Duration,  // a number followed by unit letters, not yet checked
  LeftParen,
  RightParen,
  LeftBrace,
  RightBrace,
  LeftBracket,
  RightBracket,
  Comma,
  Colon,
  Assign,
  RegexMatch,
  RegexNoMatch,
  At,
  // Binary operators, in the order of BinaryOp.
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Eql,
  Neq,
  Lte,
  Lss,
  Gte,
  Gtr,
  And,
  Or,
  Unless,
  Atan2,
  // Aggregation operators, in the order of AggregateOp.
  Sum,
  Avg,
  Count,
  Min,
  Max,
  Stddev,
  Stdvar,
  Topk,
  Bottomk,
  CountValues,
  Quantile,
  Group,
  // Other keywords.
  Offset,
  By,
  Without,
  On,
  Ignoring,
  GroupLeft,
  GroupRight,
  Bool,
  Start,
  EndKeyword,
};

struct Token {
  TokenKind kind = TokenKind::End;
  // Set for tokens spelt as a word outside braces: identifiers, keywords,
  // "inf" and "nan".
  bool word = false;
  std::size_t pos = 0;
  std::string_view text;
};

bool isAggregator(TokenKind kind);

// Splits an expression text into tokens on demand, as Prometheus's own lexer
// does: words inside braces are always label names, the text after "[" must
// open with a duration, and inside brackets a letter or ":" stands for the
// colon of a subquery. The lexer follows braces and brackets itself.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  Token next();

 private:
  Token make(TokenKind kind, std::size_t start, std::size_t end, bool word = false) const;
  Token error(std::size_t start, std::string_view reason);
  Token nextInBraces();
  Token lexWord(std::size_t start);
  Token lexNumberOrDuration(std::size_t start, bool durationOnly);
  Token lexQuoted(std::size_t start, char quote);
  bool scanNumber();
  bool acceptDurationUnits();

  std::string_view input_;
  std::string errorText_;
  std::size_t pos_ = 0;
  int parenDepth_ = 0;
  bool braceOpen_ = false;
  bool bracketOpen_ = false;
  bool gotColon_ = false;
  bool durationNext_ = false;
  bool failed_ = false;
};

}  // namespace vantrel::promql
