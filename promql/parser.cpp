#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "promql/durations.hpp"
#include "promql/functions.hpp"
#include "promql/lexer.hpp"
#include "promql/numbers.hpp"
#include "promql/promql.hpp"
#include "promql/quoting.hpp"

namespace vantrel::promql {
namespace {

// A metric name is kept as an equality matcher on this label as well, so that it counts among the
// selector's matchers.
constexpr std::string_view kMetricNameLabel = "__name__";

// A parsed subtree with what the type rules and the height limit need.
struct Parsed {
  ExprPtr expr;
  ValueKind kind = ValueKind::Scalar;
  // A leaf counts 1 and a node built around others counts one more than its highest child. The
  // default 0 stands for an aggregation parameter that was not given, so std::max passes over it.
  int height = 0;
  std::size_t pos = 0;  // where the subtree's text begins, for messages
};

// Shared by the table below and parseUnary, which relies on "^" being the strongest operator so
// that a signed operand takes in "^" and nothing else.
constexpr int kPowPrecedence = 6;

// Binding strength of a binary operator token, lowest 1; 0 for other tokens.
int precedence(TokenKind kind) {
  switch (kind) {
    case TokenKind::Or:
      return 1;
    case TokenKind::And:
    case TokenKind::Unless:
      return 2;
    case TokenKind::Eql:
    case TokenKind::Neq:
    case TokenKind::Lte:
    case TokenKind::Lss:
    case TokenKind::Gte:
    case TokenKind::Gtr:
      return 3;
    case TokenKind::Add:
    case TokenKind::Sub:
      return 4;
    case TokenKind::Mul:
    case TokenKind::Div:
    case TokenKind::Mod:
    case TokenKind::Atan2:
      return 5;
    case TokenKind::Pow:
      return kPowPrecedence;
    default:
      return 0;
  }
}

// Valid only for tokens to which precedence() gives a nonzero value; parseExpr tests that first.
BinaryOp binaryOp(TokenKind kind) {
  // The binary-operator tokens are declared in the order of BinaryOp.
  return static_cast<BinaryOp>(static_cast<int>(kind) - static_cast<int>(TokenKind::Add));
}

// Valid only where isAggregator holds, by the same subtraction as in binaryOp; parsePrimary tests
// that before it calls parseAggregation.
AggregateOp aggregateOp(TokenKind kind) {
  return static_cast<AggregateOp>(static_cast<int>(kind) - static_cast<int>(TokenKind::Sum));
}

// These compare only the last members of each run, so a change of order within a run must be made
// by hand in both the token enum and the operator enum.
static_assert(static_cast<int>(TokenKind::Atan2) - static_cast<int>(TokenKind::Add) ==
              static_cast<int>(BinaryOp::Atan2));
static_assert(static_cast<int>(TokenKind::Group) - static_cast<int>(TokenKind::Sum) ==
              static_cast<int>(AggregateOp::Group));

// Keywords that also serve as a metric name where an expression begins
// ("sum", "by", "offset" as selectors), as Prometheus's grammar has it.
bool isMetricKeyword(TokenKind kind) {
  switch (kind) {
    case TokenKind::And:
    case TokenKind::Or:
    case TokenKind::Unless:
    case TokenKind::Offset:
    case TokenKind::By:
    case TokenKind::Without:
    case TokenKind::Start:
    case TokenKind::EndKeyword:
      return true;
    default:
      return isAggregator(kind);
  }
}

// Words that may name a label in a label list: identifiers and every keyword
// but "without"; a word holding ":" and the number words may not.
bool isListLabel(const Token& t) {
  if (!t.word) return false;
  switch (t.kind) {
    case TokenKind::Identifier:
    case TokenKind::And:
    case TokenKind::Or:
    case TokenKind::Unless:
    case TokenKind::Atan2:
    case TokenKind::Offset:
    case TokenKind::By:
    case TokenKind::On:
    case TokenKind::Ignoring:
    case TokenKind::GroupLeft:
    case TokenKind::GroupRight:
    case TokenKind::Bool:
    case TokenKind::Start:
    case TokenKind::EndKeyword:
      return true;
    default:
      return isAggregator(t.kind);
  }
}

// How Prometheus names a token in its messages.
std::string describe(const Token& t) {
  constexpr std::size_t kShown = 40;
  std::string text(t.text.substr(0, kShown));
  if (t.text.size() > kShown) text += "...";
  switch (t.kind) {
    case TokenKind::End:
      return "end of input";
    case TokenKind::Identifier:
      return "identifier \"" + text + "\"";
    case TokenKind::MetricIdentifier:
      return "metric identifier \"" + text + "\"";
    case TokenKind::Number:
      return "number \"" + text + "\"";
    case TokenKind::String:
      return "string " + text;
    case TokenKind::Duration:
      return "duration \"" + text + "\"";
    default:
      break;
  }
  // Operators are tested before plain words, since some of them are words: "and" is shown as
  // <op:and>, "sum" as <aggr:sum> and "offset" as <offset>.
  if (t.kind >= TokenKind::Add && t.kind <= TokenKind::Atan2) return "<op:" + text + ">";
  if (isAggregator(t.kind)) return "<aggr:" + text + ">";
  if (t.word) return "<" + text + ">";
  return "\"" + text + "\"";
}

bool isScalarOrVector(ValueKind kind) {
  return kind == ValueKind::Scalar || kind == ValueKind::InstantVector;
}

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Scalar:
      return "scalar";
    case ValueKind::InstantVector:
      return "instant vector";
    case ValueKind::RangeVector:
      return "range vector";
    case ValueKind::String:
      return "string";
  }
  return "";
}

// Whether any label stands in both lists.
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  // Short lists are compared pair by pair, which needs no allocation. Two lists of 8 labels make
  // 64 pairs and are scanned; 9 by 8 makes 72 and goes through the hash set.
  if (a.size() * b.size() <= 64) {
    for (const auto& x : a) {
      if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    }
    return false;
  }
  // The set holds views into the strings of `a`, which outlive it.
  std::unordered_set<std::string_view> seen(a.begin(), a.end());
  return std::any_of(b.begin(), b.end(), [&](const std::string& x) { return seen.contains(x); });
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view cacheScope)
      : text_(text), lexer_(text), cacheScope_(cacheScope) {
    // Loads the first token, as the parsing methods expect one in tok_. The default member
    // initializers have run by now, so peeked_ is false and the token comes from the lexer.
    advance();
  }

  ParseResult run() {
    if (tok_.kind == TokenKind::End) {
      fail(tok_.pos, "no expression found in input");
      return {nullptr, std::move(error_)};
    }
    Parsed root;
    if (!parseExpr(0, root)) return {nullptr, std::move(error_)};
    // parseExpr stops without complaint at a token that cannot continue the expression. In "foo
    // bar" it returns after foo, and the leftover "bar" is reported here.
    if (tok_.kind != TokenKind::End) {
      unexpected("");
      return {nullptr, std::move(error_)};
    }
    // Patterns are compiled only once the whole text has parsed, so that a
    // text which fails compiles nothing.
    if (!compilePatterns(*root.expr)) return {nullptr, std::move(error_)};
    return {std::move(root.expr), {}};
  }

  // A series selector alone, as Prometheus's ParseMetricSelector reads one:
  // a metric name, matchers or both, and nothing after them. Its checks are
  // fewer than an expression's: a name given twice and a selector whose
  // matchers all match the empty text pass, and are for the caller to judge.
  ParseResult runSeriesSelector() {
    Parsed root;
    if (tok_.kind == TokenKind::LeftBrace) {
      if (!parseSelector({}, root, SelectorChecks::seriesSelector)) return {nullptr, error_};
    } else if (tok_.kind == TokenKind::Identifier || tok_.kind == TokenKind::MetricIdentifier ||
               isMetricKeyword(tok_.kind)) {
      const std::string_view name = tok_.text;
      advance();
      if (!parseSelector(name, root, SelectorChecks::seriesSelector)) return {nullptr, error_};
    } else {
      unexpectedAfterSelector();
      return {nullptr, std::move(error_)};
    }
    if (tok_.kind != TokenKind::End) {
      unexpectedAfterSelector();
      return {nullptr, std::move(error_)};
    }
    if (!compilePatterns(*root.expr, SelectorChecks::seriesSelector)) {
      return {nullptr, std::move(error_)};
    }
    return {std::move(root.expr), {}};
  }

 private:
  enum class SelectorChecks { expression, seriesSelector };

  // Prometheus names two tokens differently when its selector grammar
  // meets them: a string by its quoted text, and "@", which has no name of
  // its own there, by its item number.
  bool unexpectedAfterSelector() {
    if (tok_.kind == TokenKind::String) {
      std::string quoted;
      appendGoQuoted(quoted, tok_.text);
      return fail(tok_.pos, "unexpected string " + quoted);
    }
    if (tok_.kind == TokenKind::At) return fail(tok_.pos, "unexpected \"<Item 57385>\" <op:@>");
    return unexpected("");
  }

  // Go's %q of ASCII text: quotes and backslashes escaped.
  static void appendGoQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }

  // Counts how deeply parsing functions call themselves through expressions.
  class Nesting {
   public:
    // Pre-increment yields the counter itself, so the reference member binds to the parser's
    // depth_ and the destructor takes the step back on whichever return leaves the scope.
    explicit Nesting(int& depth) : depth_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool tooDeep() const { return depth_ > kMaxNesting; }

   private:
    int& depth_;
  };

  void advance() {
    if (peeked_) {
      tok_ = peek_;
      peeked_ = false;
    } else {
      tok_ = nextToken();
    }
  }

  const Token& peek() {
    if (!peeked_) {
      peek_ = nextToken();
      peeked_ = true;
    }
    return peek_;
  }

  // The lexer's next token, or an error once the text holds more than
  // kMaxTokens; the end after that error.
  Token nextToken() {
    if (tokens_ > kMaxTokens) return Token{TokenKind::End, false, text_.size(), {}};
    const Token t = lexer_.next();
    if (t.kind == TokenKind::End || t.kind == TokenKind::Error || ++tokens_ <= kMaxTokens) return t;
    static const std::string reason =
        "expression too large: more than " + std::to_string(kMaxTokens) + " tokens";
    return Token{TokenKind::Error, false, t.pos, reason};
  }

  // "line:column: parse error: message", columns counted in bytes from 1.
  bool fail(std::size_t pos, std::string_view message) {
    if (pos > text_.size()) pos = text_.size();
    std::size_t line = 1;
    std::size_t lineStart = 0;
    // Line and column are counted only when an error is reported. In "a +\n )" the ")" is at
    // offset 5 and its line starts at 4, which gives 2:2.
    for (std::size_t i = 0; i < pos; ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    error_ = std::to_string(line);
    error_ += ':';
    error_ += std::to_string(pos - lineStart + 1);
    error_ += ": parse error: ";
    error_ += message;
    return false;
  }

  bool unexpected(std::string_view context, std::string_view expected = {}) {
    // An error token carries the lexer's own message as its text, so it is passed on instead of
    // being described as an unexpected token.
    if (tok_.kind == TokenKind::Error) return fail(tok_.pos, tok_.text);
    std::string message = "unexpected " + describe(tok_);
    if (!context.empty()) {
      message += " in ";
      message += context;
    }
    if (!expected.empty()) {
      message += ", expected ";
      message += expected;
    }
    return fail(tok_.pos, message);
  }

  bool expect(TokenKind kind, std::string_view context, std::string_view expected) {
    if (tok_.kind != kind) return unexpected(context, expected);
    advance();
    return true;
  }

  // Height is limited apart from nesting because a chain grows the tree without deeper calls:
  // "1+1+1+1" reaches height 4 while parseExpr is never more than two levels deep. Later recursive
  // walks over the tree depend on this limit.
  bool checkHeight(Parsed& p, std::size_t pos) {
    if (p.height > kMaxHeight) return fail(pos, "expression too deep");
    return true;
  }

  // Parses one operand, then folds in operators as long as they bind at least as tightly as
  // minPrecedence; 0 takes them all. A weaker operator is left in tok_ for the caller's loop.
  // `lhs` holds what has been folded so far and keeps the position of the leftmost operand.
  bool parseExpr(int minPrecedence, Parsed& out) {
    Nesting nesting(depth_);
    // Checked before anything is parsed, so a long run of "(" or signs ends with an error and not
    // with an exhausted stack.
    if (nesting.tooDeep()) return fail(tok_.pos, "expression nested too deeply");
    Parsed lhs;
    if (!parseUnary(lhs)) return false;
    while (true) {
      const int prec = precedence(tok_.kind);
      // Zero needs its own test: with minPrecedence 0 the comparison alone would let ")" or ","
      // through as an operator.
      if (prec == 0 || prec < minPrecedence) break;
      const Token opToken = tok_;
      const BinaryOp op = binaryOp(tok_.kind);
      advance();

      // The modifiers are accepted in one order only: "bool", then "on" or "ignoring" with its
      // labels, then "group_left" or "group_right". The grouping words are looked for only after a
      // label list, so without one they reach the right operand and fail there.
      BinaryOperation node{op, nullptr, nullptr, std::nullopt, false};
      if (tok_.kind == TokenKind::Bool) {
        node.returnBool = true;
        advance();
      }
      VectorMatching matching;
      if (tok_.kind == TokenKind::On || tok_.kind == TokenKind::Ignoring) {
        matching.on = tok_.kind == TokenKind::On;
        advance();
        if (!parseLabelList(matching.matchingLabels)) return false;
        if (tok_.kind == TokenKind::GroupLeft || tok_.kind == TokenKind::GroupRight) {
          matching.card =
              tok_.kind == TokenKind::GroupLeft ? Cardinality::ManyToOne : Cardinality::OneToMany;
          advance();
          // The include list may be left out, but a "(" at this point is read as that list, never
          // as the start of the right operand.
          if (tok_.kind == TokenKind::LeftParen && !parseLabelList(matching.include)) return false;
        }
      }

      Parsed rhs;
      // With prec + 1 the right side leaves an equal operator to this loop, so "a - b - c" becomes
      // (a - b) - c. With prec for "^" the right side takes it, so "a ^ b ^ c" becomes a ^ (b ^
      // c). In "a + b * c" the right side is parsed with 5, which "*" meets, so the product is
      // built first.
      if (!parseExpr(op == BinaryOp::Pow ? prec : prec + 1, rhs)) return false;

      // The rules on types and modifiers wait until the right side is parsed, because they need
      // both kinds. A syntax error on the right is therefore reported before a broken rule here.
      if (node.returnBool && !isComparison(op)) {
        return fail(opToken.pos, "bool modifier can only be used on comparison operators");
      }
      if (!isScalarOrVector(lhs.kind) || !isScalarOrVector(rhs.kind)) {
        return fail(isScalarOrVector(lhs.kind) ? rhs.pos : lhs.pos,
                    "binary expression must contain only scalar and instant vector types");
      }
      const bool bothScalar = lhs.kind == ValueKind::Scalar && rhs.kind == ValueKind::Scalar;
      const bool anyScalar = lhs.kind == ValueKind::Scalar || rhs.kind == ValueKind::Scalar;
      // "1 < 2" is refused and "1 < bool 2" is accepted. With a vector on either side "bool" is
      // optional.
      if (isComparison(op) && !node.returnBool && bothScalar) {
        return fail(opToken.pos, "comparisons between scalars must use BOOL modifier");
      }
      if (isSetOperator(op) && anyScalar) {
        return fail(opToken.pos, "set operator \"" + std::string(binaryOpText(op)) +
                                     "\" not allowed in binary scalar expression");
      }
      if (matching.on && overlap(matching.matchingLabels, matching.include)) {
        return fail(opToken.pos, "a label must not occur in ON and GROUP clause at once");
      }
      // With a scalar operand there are no two sets of labels to pair, so node.matching stays
      // std::nullopt; it is filled only when both sides are instant vectors.
      if (anyScalar) {
        if (!matching.matchingLabels.empty()) {
          return fail(lhs.pos, "vector matching only allowed between instant vectors");
        }
      } else {
        // The grouping must be checked before the cardinality is overwritten, since afterwards
        // nothing would show that "group_left" or "group_right" had been written.
        if (isSetOperator(op)) {
          if (matching.card != Cardinality::OneToOne) {
            return fail(opToken.pos, "no grouping allowed for \"" + std::string(binaryOpText(op)) +
                                         "\" operation");
          }
          matching.card = Cardinality::ManyToMany;
        }
        node.matching = std::move(matching);
      }

      // The new node becomes the left operand of the next round, so the height is taken before lhs
      // is overwritten. The result is a scalar only if both sides are; one vector makes it a
      // vector.
      const int height = std::max(lhs.height, rhs.height) + 1;
      node.lhs = std::move(lhs.expr);
      node.rhs = std::move(rhs.expr);
      lhs.expr = makeExpr(std::move(node));
      lhs.kind = bothScalar ? ValueKind::Scalar : ValueKind::InstantVector;
      lhs.height = height;
      if (!checkHeight(lhs, opToken.pos)) return false;
    }
    out = std::move(lhs);
    return true;
  }

  // A sign binds more loosely than "^" and more tightly than every other
  // operator, so "-a ^ b" is "-(a ^ b)" and "-a * b" is "(-a) * b".
  bool parseUnary(Parsed& out) {
    if (tok_.kind != TokenKind::Add && tok_.kind != TokenKind::Sub) return parsePostfix(out);
    const Token sign = tok_;
    const UnaryOp op = sign.kind == TokenKind::Add ? UnaryOp::Plus : UnaryOp::Minus;
    advance();
    Parsed operand;
    // The limit lets the operand take in "^" but no weaker operator. Going through parseExpr also
    // allows a second sign and counts it toward the nesting limit.
    if (!parseExpr(kPowPrecedence, operand)) return false;
    // A signed literal is folded into the number, so "-1" is one leaf with no added height. "-2 ^
    // 2" is not folded, as its operand is the power, and neither is "-(1)", whose operand is a
    // ParenExpr.
    if (auto* number = std::get_if<NumberLiteral>(&operand.expr->node)) {
      if (op == UnaryOp::Minus) number->value = -number->value;
      out = std::move(operand);
      out.pos = sign.pos;
      return true;
    }
    if (!isScalarOrVector(operand.kind)) {
      return fail(sign.pos,
                  "unary expression only allowed on expressions of type scalar or instant vector, "
                  "got \"" +
                      std::string(kindName(operand.kind)) + "\"");
    }
    out.kind = operand.kind;
    out.height = operand.height + 1;
    out.pos = sign.pos;
    out.expr = makeExpr(UnaryOperation{op, std::move(operand.expr)});
    return checkHeight(out, sign.pos);
  }

  // Ranges, subqueries, offsets and "@" bind more tightly than any operator
  // and follow each other in any order.
  bool parsePostfix(Parsed& out) {
    const std::size_t start = tok_.pos;
    if (!parsePrimary(out)) return false;
    // parsePrimary does not report where the subtree begins, so the start is kept from before the
    // call. It must be set ahead of the loop, whose steps use it in their messages.
    out.pos = start;
    // Each round changes `out` in place, so later modifiers see the result of earlier ones. In
    // "foo[5m] offset 1h" the bracket turns the vector selector into a range selector, and the
    // offset is then stored in that one.
    while (true) {
      bool ok = true;
      if (tok_.kind == TokenKind::LeftBracket) {
        ok = parseBracket(out);
      } else if (tok_.kind == TokenKind::Offset) {
        ok = parseOffset(out);
      } else if (tok_.kind == TokenKind::At) {
        ok = parseAt(out);
      } else {
        return true;
      }
      if (!ok) return false;
    }
  }

  bool parsePrimary(Parsed& out) {
    switch (tok_.kind) {
      case TokenKind::Number: {
        double value = 0;
        if (!parseNumber(tok_.text, value)) {
          return fail(tok_.pos, "error parsing number: \"" + std::string(tok_.text) + "\"");
        }
        advance();
        out = {makeExpr(NumberLiteral{value}), ValueKind::Scalar, 1};
        return true;
      }
      case TokenKind::String: {
        StringLiteral literal;
        if (!unquote(tok_.text, literal.value)) return fail(tok_.pos, "invalid escape in string");
        advance();
        out = {makeExpr(std::move(literal)), ValueKind::String, 1};
        return true;
      }
      case TokenKind::LeftParen: {
        const std::size_t pos = tok_.pos;
        advance();
        Parsed inner;
        if (!parseExpr(0, inner)) return false;
        if (!expect(TokenKind::RightParen, "paren expression", "\")\"")) return false;
        out.kind = inner.kind;
        out.height = inner.height + 1;
        // Parentheses stay in the tree as a node. The kind passes through, so "(foo)[5m:1m]" is a
        // valid subquery, but "(foo)[5m]" is refused because parseBracket finds no VectorSelector.
        out.expr = makeExpr(ParenExpr{std::move(inner.expr)});
        return checkHeight(out, pos);
      }
      case TokenKind::LeftBrace:
        return parseSelector({}, out);
      case TokenKind::Identifier: {
        const Token name = tok_;
        advance();
        // Only the next token separates a call from a metric name, so the name is copied before
        // tok_ moves on. parseCall is entered with tok_ still on "(".
        if (tok_.kind == TokenKind::LeftParen) return parseCall(name, out);
        return parseSelector(name.text, out);
      }
      case TokenKind::MetricIdentifier: {
        const std::string_view name = tok_.text;
        advance();
        return parseSelector(name, out);
      }
      default:
        break;
    }
    if (isAggregator(tok_.kind)) {
      // An aggregator word is an operator only before "(", "by" or "without"; in "sum + 1" it
      // names a metric. This has to come before isMetricKeyword, which accepts the aggregators
      // too.
      const TokenKind next = peek().kind;
      if (next == TokenKind::LeftParen || next == TokenKind::By || next == TokenKind::Without) {
        return parseAggregation(out);
      }
    }
    if (isMetricKeyword(tok_.kind)) {
      const std::string_view name = tok_.text;
      advance();
      return parseSelector(name, out);
    }
    return unexpected("");
  }

  bool parseSelector(std::string_view name, Parsed& out,
                     SelectorChecks checks = SelectorChecks::expression) {
    const std::size_t pos = tok_.pos;
    VectorSelector selector{std::string(name), {}, 0, {}};
    if (tok_.kind == TokenKind::LeftBrace && !parseMatchers(selector.matchers)) return false;
    if (!name.empty()) {
      for (const auto& m : selector.matchers) {
        if (m.name == kMetricNameLabel && checks == SelectorChecks::expression) {
          return fail(pos, "metric name must not be set twice");
        }
      }
      selector.matchers.push_back(
          makeEqualMatcher(std::string(kMetricNameLabel), std::string(name)));
    }
    if (selector.matchers.empty() && checks == SelectorChecks::expression) {
      return fail(pos, "vector selector must contain at least one non-empty matcher");
    }
    // Whether a matcher fails to match the empty text is known for
    // regular expressions only once they are compiled.
    selectorPositions_.push_back(pos);
    out = {makeExpr(std::move(selector)), ValueKind::InstantVector, 1};
    return true;
  }

  bool parseMatchers(std::vector<LabelMatcher>& matchers) {
    advance();  // past "{"
    // The loop accepts "{}" and a trailing comma, as in {a="b",}, but not a comma alone, since
    // each round must begin with a label name.
    while (tok_.kind != TokenKind::RightBrace) {
      if (tok_.kind != TokenKind::Identifier) {
        return unexpected("label matching", "identifier or \"}\"");
      }
      std::string name(tok_.text);
      advance();
      MatchKind kind;
      switch (tok_.kind) {
        case TokenKind::Assign:
          kind = MatchKind::Equal;
          break;
        case TokenKind::Neq:
          kind = MatchKind::NotEqual;
          break;
        case TokenKind::RegexMatch:
          kind = MatchKind::RegexMatch;
          break;
        case TokenKind::RegexNoMatch:
          kind = MatchKind::RegexNoMatch;
          break;
        default:
          return unexpected("label matching", "label matching operator");
      }
      advance();
      if (tok_.kind != TokenKind::String) return unexpected("label matching", "string");
      // The pattern stays null for the regular-expression kinds as well until compilePatterns
      // fills it, so such a matcher must not be evaluated before then.
      LabelMatcher matcher{kind, std::move(name), {}, nullptr};
      if (!unquote(tok_.text, matcher.value)) return fail(tok_.pos, "invalid escape in string");
      if (kind == MatchKind::RegexMatch || kind == MatchKind::RegexNoMatch) {
        // Recorded while tok_ is still the string, because the compile error comes much later and
        // has to point here.
        patternPositions_.push_back(tok_.pos);
      }
      advance();
      matchers.push_back(std::move(matcher));
      if (tok_.kind == TokenKind::Comma) {
        advance();
      } else if (tok_.kind != TokenKind::RightBrace) {
        return unexpected("label matching", "\",\" or \"}\"");
      }
    }
    advance();  // past "}"
    return true;
  }

  // "(" labels ")", possibly empty, a trailing "," allowed.
  bool parseLabelList(std::vector<std::string>& labels) {
    if (!expect(TokenKind::LeftParen, "grouping opts", "\"(\"")) return false;
    while (tok_.kind != TokenKind::RightParen) {
      if (!isListLabel(tok_)) return unexpected("grouping opts", "label");
      labels.emplace_back(tok_.text);
      advance();
      if (tok_.kind == TokenKind::Comma) {
        advance();
      } else if (tok_.kind != TokenKind::RightParen) {
        return unexpected("grouping opts", "\",\" or \")\"");
      }
    }
    advance();
    return true;
  }

  bool readDuration(Duration& value, std::string_view context) {
    if (tok_.kind != TokenKind::Duration) return unexpected(context, "duration");
    if (!parseDuration(tok_.text, value)) {
      return fail(tok_.pos, "not a valid duration string: \"" + std::string(tok_.text) + "\"");
    }
    advance();
    return true;
  }

  bool parseBracket(Parsed& out) {
    const Token open = tok_;
    advance();
    Duration range = 0;
    if (!readDuration(range, "range or subquery")) return false;
    // The token after the first duration decides: "[5m]" is a range, while "[5m:]" and "[5m:1m]"
    // are subqueries. A step that is left out is stored as 0.
    if (tok_.kind == TokenKind::RightBracket) {
      advance();
      auto* selector = std::get_if<VectorSelector>(&out.expr->node);
      if (!selector) return fail(open.pos, "ranges only allowed for vector selectors");
      if (selector->offset != 0) return fail(open.pos, "no offset modifiers allowed before range");
      // Prometheus refuses only a time here; "@ start()" or "@ end()" carries
      // over to the range selector.
      if (selector->at.kind == AtModifier::Kind::Timestamp) {
        return fail(open.pos, "no @ modifiers allowed before range");
      }
      // The new node is complete before the assignment frees the old one, into which `selector`
      // points. It replaces the leaf rather than wrapping it, so the height does not change.
      out.expr = makeExpr(RangeSelector{std::move(selector->metricName),
                                        std::move(selector->matchers), range, 0, selector->at});
      out.kind = ValueKind::RangeVector;
      return true;
    }
    if (!expect(TokenKind::Colon, "subquery or range", "\":\" or \"]\"")) return false;
    Duration step = 0;
    if (tok_.kind != TokenKind::RightBracket && !readDuration(step, "subquery")) return false;
    if (!expect(TokenKind::RightBracket, "subquery", "\"]\"")) return false;
    // Here the kind counts and not the node type, so a subquery may follow any expression that
    // gives an instant vector, such as a call or an aggregation.
    if (out.kind != ValueKind::InstantVector) {
      return fail(out.pos, "subquery is only allowed on instant vector, got " +
                               std::string(kindName(out.kind)) + " instead");
    }
    out.expr = makeExpr(Subquery{std::move(out.expr), range, step, 0, {}});
    out.kind = ValueKind::RangeVector;
    ++out.height;
    return checkHeight(out, open.pos);
  }

  // The offset or "@" fields of a selector or subquery; nullptr for other
  // nodes.
  template <class Field>
  static Field* modifierField(Expr& expr, Field VectorSelector::*vs, Field RangeSelector::*rs,
                              Field Subquery::*sq) {
    // The member pointers let parseOffset and parseAt share one lookup of the nodes that take
    // modifiers. The result points into the node and is good only until that node is replaced.
    if (auto* n = std::get_if<VectorSelector>(&expr.node)) return &(n->*vs);
    if (auto* n = std::get_if<RangeSelector>(&expr.node)) return &(n->*rs);
    if (auto* n = std::get_if<Subquery>(&expr.node)) return &(n->*sq);
    return nullptr;
  }

  bool parseOffset(Parsed& out) {
    advance();
    bool negative = false;
    // Only "-" is taken as a sign here; a "+" falls through to readDuration and is refused as not
    // being a duration.
    if (tok_.kind == TokenKind::Sub) {
      negative = true;
      advance();
    }
    Duration offset = 0;
    if (!readDuration(offset, "offset")) return false;
    Duration* field = modifierField(*out.expr, &VectorSelector::offset, &RangeSelector::offset,
                                    &Subquery::offset);
    if (!field) {
      return fail(out.pos,
                  "offset modifier must be preceded by an instant vector selector or range "
                  "vector selector or a subquery");
    }
    // Zero stands for no offset, both here and in parseBracket.
    if (*field != 0) return fail(out.pos, "offset may not be set multiple times");
    *field = negative ? -offset : offset;
    return true;
  }

  bool parseAt(Parsed& out) {
    advance();
    AtModifier at;
    if (tok_.kind == TokenKind::Start || tok_.kind == TokenKind::EndKeyword) {
      at.kind = tok_.kind == TokenKind::Start ? AtModifier::Kind::Start : AtModifier::Kind::End;
      advance();
      if (!expect(TokenKind::LeftParen, "@", "\"(\"")) return false;
      if (!expect(TokenKind::RightParen, "@", "\")\"")) return false;
    } else {
      bool negative = false;
      if (tok_.kind == TokenKind::Add || tok_.kind == TokenKind::Sub) {
        negative = tok_.kind == TokenKind::Sub;
        advance();
      }
      if (tok_.kind != TokenKind::Number) return unexpected("@", "timestamp");
      double seconds = 0;
      if (!parseNumber(tok_.text, seconds)) {
        return fail(tok_.pos, "error parsing number: \"" + std::string(tok_.text) + "\"");
      }
      advance();
      // The number was read without its sign, which is applied before the bounds are tested so
      // that both ends are covered.
      if (negative) seconds = -seconds;
      constexpr double kLimit = 9223372036854775807.0;  // 2^63 as a double
      // This bounds the seconds and turns away "nan" and "inf". The product with 1000 can still
      // leave the 64-bit range, so it is tested again below.
      if (std::isnan(seconds) || seconds >= kLimit || seconds <= -kLimit) {
        return fail(out.pos, "timestamp out of bounds for @ modifier");
      }
      // Rounded to milliseconds as Prometheus does; past the range of a
      // 64-bit count its conversion gives the most negative one.
      const double ms = std::round(seconds * 1000);
      at.kind = AtModifier::Kind::Timestamp;
      // Converting a double outside the range of int64 is undefined, so the cast runs only after
      // the test. -2^63 itself fits, hence "<" at the lower end. "@ 1.5" gives 1500.
      at.milliseconds = (ms >= kLimit || ms < -kLimit) ? std::numeric_limits<std::int64_t>::min()
                                                       : static_cast<std::int64_t>(ms);
    }
    AtModifier* field =
        modifierField(*out.expr, &VectorSelector::at, &RangeSelector::at, &Subquery::at);
    if (!field) {
      return fail(out.pos,
                  "@ modifier must be preceded by an instant vector selector or range vector "
                  "selector or a subquery");
    }
    if (field->present()) return fail(out.pos, "@ <timestamp> may not be set multiple times");
    *field = at;
    return true;
  }

  bool parseAggregation(Parsed& out) {
    const std::size_t pos = tok_.pos;
    Aggregation node{aggregateOp(tok_.kind), nullptr, nullptr, {}, false};
    advance();
    bool grouped = false;
    // The clause may stand before or after the parentheses, but only once. `grouped` stops the
    // second look, so in "sum by (a) (x) by (b)" the last "by" is left over and fails as an
    // unexpected token.
    auto parseGrouping = [&]() {
      node.without = tok_.kind == TokenKind::Without;
      grouped = true;
      advance();
      return parseLabelList(node.grouping);
    };
    if ((tok_.kind == TokenKind::By || tok_.kind == TokenKind::Without) && !parseGrouping()) {
      return false;
    }
    if (!expect(TokenKind::LeftParen, "aggregation", "\"(\"")) return false;
    if (tok_.kind == TokenKind::RightParen) {
      return fail(pos, "no arguments for aggregate expression provided");
    }
    Parsed param;
    // The parameter comes first, as in count_values("version", foo), where it must be a string;
    // the other operators with a parameter want a scalar. Its kind is checked before the comma, so
    // a wrong type is reported ahead of a missing argument.
    if (hasParameter(node.op)) {
      const std::size_t paramPos = tok_.pos;
      if (!parseExpr(0, param)) return false;
      const ValueKind wanted =
          node.op == AggregateOp::CountValues ? ValueKind::String : ValueKind::Scalar;
      if (param.kind != wanted) {
        return fail(paramPos, "expected type " + std::string(kindName(wanted)) +
                                  " in aggregation parameter, got " +
                                  std::string(kindName(param.kind)));
      }
      if (tok_.kind != TokenKind::Comma) {
        return fail(pos,
                    "wrong number of arguments for aggregate expression provided, expected 2, "
                    "got 1");
      }
      advance();
    }
    const std::size_t argPos = tok_.pos;
    Parsed arg;
    if (!parseExpr(0, arg)) return false;
    if (arg.kind != ValueKind::InstantVector) {
      return fail(argPos, "expected type instant vector in aggregation expression, got " +
                              std::string(kindName(arg.kind)));
    }
    // This also refuses a surplus argument: in "sum(a, b)" the comma stands where ")" is expected.
    if (!expect(TokenKind::RightParen, "aggregation", "\")\"")) return false;
    if (!grouped && (tok_.kind == TokenKind::By || tok_.kind == TokenKind::Without) &&
        !parseGrouping()) {
      return false;
    }
    out.height = std::max(param.height, arg.height) + 1;
    node.param = std::move(param.expr);
    node.expr = std::move(arg.expr);
    out.expr = makeExpr(std::move(node));
    out.kind = ValueKind::InstantVector;
    return checkHeight(out, pos);
  }

  bool parseCall(const Token& name, Parsed& out) {
    const Function* func = findFunction(name.text);
    if (!func) {
      return fail(name.pos, "unknown function with name \"" + std::string(name.text) + "\"");
    }
    advance();  // past "("
    FunctionCall call{func, {}};
    int height = 0;
    if (tok_.kind != TokenKind::RightParen) {
      while (true) {
        const std::size_t argPos = tok_.pos;
        // Tested before the argument is parsed, so a function with a maximum of 0 refuses its
        // first argument whatever it contains.
        if (func->maxArguments != Function::kUnbounded &&
            call.args.size() >= static_cast<std::size_t>(func->maxArguments)) {
          return fail(name.pos, "expected at most " + std::to_string(func->maxArguments) +
                                    " argument(s) in call to \"" + std::string(func->name) + "\"");
        }
        Parsed arg;
        if (!parseExpr(0, arg)) return false;
        // The number of arguments stored so far is the index of this one, so the kind must be
        // looked up before the push below.
        const ValueKind wanted = func->argumentKind(call.args.size());
        if (arg.kind != wanted) {
          return fail(argPos, "expected type " + std::string(kindName(wanted)) +
                                  " in call to function \"" + std::string(func->name) + "\", got " +
                                  std::string(kindName(arg.kind)));
        }
        height = std::max(height, arg.height);
        call.args.push_back(std::move(arg.expr));
        if (tok_.kind != TokenKind::Comma) break;
        advance();
        // Unlike matcher and label lists, a call must have an argument after each comma.
        if (tok_.kind == TokenKind::RightParen) {
          return fail(tok_.pos, "trailing commas not allowed in function call args");
        }
      }
    }
    if (!expect(TokenKind::RightParen, "function call", "\",\" or \")\"")) return false;
    // The lower bound can be judged only once ")" has been seen. A call with no arguments skips
    // the loop, keeps height 0 and ends up as a leaf of height 1.
    if (call.args.size() < static_cast<std::size_t>(func->minArguments)) {
      return fail(name.pos, "expected at least " + std::to_string(func->minArguments) +
                                " argument(s) in call to \"" + std::string(func->name) +
                                "\", got " + std::to_string(call.args.size()));
    }
    out.expr = makeExpr(std::move(call));
    out.kind = func->resultKind;
    out.height = height + 1;
    return checkHeight(out, name.pos);
  }

  // Compiles the regular expressions of all selectors, in the order in which
  // they were written, then checks that every selector has a matcher that
  // fails to match the empty text.
  bool compilePatterns(Expr& root, SelectorChecks checks = SelectorChecks::expression) {
    std::vector<std::vector<LabelMatcher>*> selectors;
    collectSelectors(root, selectors);
    std::size_t nextPattern = 0;
    for (std::size_t i = 0; i < selectors.size(); ++i) {
      for (LabelMatcher& m : *selectors[i]) {
        if (m.kind != MatchKind::RegexMatch && m.kind != MatchKind::RegexNoMatch) continue;
        const std::size_t pos =
            nextPattern < patternPositions_.size() ? patternPositions_[nextPattern] : 0;
        ++nextPattern;
        std::string reason;
        m.pattern = compilePattern(m.value, reason, cacheScope_);
        if (!m.pattern) return fail(pos, "invalid regular expression: " + reason);
        patternCost_ += patternCost(*m.pattern);
        if (patternCost_ > kMaxPatternCost) {
          return fail(pos, "regular expressions too large in total");
        }
      }
    }
    if (checks == SelectorChecks::seriesSelector) return true;
    for (std::size_t i = 0; i < selectors.size(); ++i) {
      if (std::all_of(selectors[i]->begin(), selectors[i]->end(),
                      [](const LabelMatcher& m) { return m.matches(""); })) {
        const std::size_t pos = i < selectorPositions_.size() ? selectorPositions_[i] : 0;
        return fail(pos, "vector selector must contain at least one non-empty matcher");
      }
    }
    return true;
  }

  // The matcher lists of all selectors, in the order of the text.
  static void collectSelectors(Expr& expr, std::vector<std::vector<LabelMatcher>*>& out) {
    // Children must be visited in the order in which they were parsed, the parameter before the
    // aggregated expression and left before right, or errors would point at the wrong selector.
    // The collected pointers lead into the nodes, so the tree must keep its shape while they are
    // in use.
    std::visit(
        [&]<class T>(T& node) {
          if constexpr (std::is_same_v<T, VectorSelector> || std::is_same_v<T, RangeSelector>) {
            out.push_back(&node.matchers);
          } else if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, ParenExpr> ||
                               std::is_same_v<T, UnaryOperation>) {
            collectSelectors(*node.expr, out);
          } else if constexpr (std::is_same_v<T, Aggregation>) {
            if (node.param) collectSelectors(*node.param, out);
            collectSelectors(*node.expr, out);
          } else if constexpr (std::is_same_v<T, BinaryOperation>) {
            collectSelectors(*node.lhs, out);
            collectSelectors(*node.rhs, out);
          } else if constexpr (std::is_same_v<T, FunctionCall>) {
            for (auto& arg : node.args) collectSelectors(*arg, out);
          } else {
            // A new node type fails to compile here until it gets a branch, so its selectors
            // cannot be passed over unnoticed.
            static_assert(std::is_same_v<T, NumberLiteral> || std::is_same_v<T, StringLiteral>);
          }
        },
        expr.node);
  }

  std::string_view text_;
  Lexer lexer_;
  std::string_view cacheScope_;
  Token tok_;
  Token peek_;
  bool peeked_ = false;
  std::string error_;
  int depth_ = 0;
  long tokens_ = 0;
  long patternCost_ = 0;
  // Runs parallel to the regular-expression matchers in text order, as selectorPositions_ does to
  // the selectors.
  std::vector<std::size_t> patternPositions_;
  std::vector<std::size_t> selectorPositions_;
};

}  // namespace

// Each call has a parser of its own, so the calls share no parsing state; compiled patterns are
// shared only through the cache behind compilePattern, within one scope.
ParseResult parse(std::string_view text, std::string_view cacheScope) {
  return Parser(text, cacheScope).run();
}

ParseResult parseSeriesSelector(std::string_view text, std::string_view cacheScope) {
  return Parser(text, cacheScope).runSeriesSelector();
}

}  // namespace vantrel::promql
