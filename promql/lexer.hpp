#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::promql {

enum class TokenKind : std::uint8_t {
  End,
  Error,  // text holds the reason
  Identifier,
  MetricIdentifier,  // a word holding ":"
  Number,
  String,    // text holds the quotes as written
  Duration,  // a number followed by a unit letter, not yet checked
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
  // Binary operators.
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
  // Aggregation operators.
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
  // Other keywords.
  Offset,
  By,
  Without,
  On,
  Ignoring,
  GroupLeft,
  GroupRight,
  Bool,
};

struct Token {
  TokenKind kind = TokenKind::End;
  // Set for tokens spelt as a word: identifiers, keywords, "inf" and "nan".
  bool word = false;
  std::size_t pos = 0;
  std::string_view text;
};

bool isAggregator(TokenKind kind);

// Splits an expression text into tokens on demand. Whether ":" is a token of
// its own or part of a word depends on being inside brackets, which the lexer
// follows itself.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  Token next();

 private:
  Token make(TokenKind kind, std::size_t start, std::size_t end, bool word = false) const;
  Token error(std::size_t start, std::string_view reason) const;
  Token lexWord(std::size_t start);
  Token lexNumberOrDuration(std::size_t start);
  Token lexQuoted(std::size_t start, char quote);

  std::string_view input_;
  std::size_t pos_ = 0;
  bool inBrackets_ = false;
};

}  // namespace vantrel::promql
