#include <algorithm>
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

constexpr std::string_view kMetricNameLabel = "__name__";

// A parsed subtree with what the type rules and the height limit need.
struct Parsed {
  ExprPtr expr;
  ValueKind kind = ValueKind::Scalar;
  int height = 0;
};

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
      return 5;
    case TokenKind::Pow:
      return kPowPrecedence;
    default:
      return 0;
  }
}

BinaryOp binaryOp(TokenKind kind) {
  // The binary-operator tokens are declared in the order of BinaryOp.
  return static_cast<BinaryOp>(static_cast<int>(kind) - static_cast<int>(TokenKind::Add));
}

AggregateOp aggregateOp(TokenKind kind) {
  return static_cast<AggregateOp>(static_cast<int>(kind) - static_cast<int>(TokenKind::Sum));
}

static_assert(static_cast<int>(TokenKind::Unless) - static_cast<int>(TokenKind::Add) ==
              static_cast<int>(BinaryOp::Unless));
static_assert(static_cast<int>(TokenKind::Quantile) - static_cast<int>(TokenKind::Sum) ==
              static_cast<int>(AggregateOp::Quantile));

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
  if (a.size() * b.size() <= 64) {
    for (const auto& x : a) {
      if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen(a.begin(), a.end());
  return std::any_of(b.begin(), b.end(), [&](const std::string& x) { return seen.contains(x); });
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) { advance(); }

  ParseResult run() {
    if (tok_.kind == TokenKind::End) return {nullptr, "empty expression"};
    Parsed root;
    if (!parseExpr(0, root)) return {nullptr, std::move(error_)};
    if (tok_.kind != TokenKind::End) {
      unexpected("after the expression");
      return {nullptr, std::move(error_)};
    }
    return {std::move(root.expr), {}};
  }

 private:
  // Counts how deeply parsing functions call themselves through expressions.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool tooDeep() const { return depth_ > kMaxNesting; }

   private:
    int& depth_;
  };

  void advance() { tok_ = lexer_.next(); }

  bool fail(std::size_t pos, std::string_view message) {
    error_ = "parse error at char ";
    error_ += std::to_string(pos + 1);
    error_ += ": ";
    error_ += message;
    return false;
  }

  bool unexpected(std::string_view context) {
    if (tok_.kind == TokenKind::Error) return fail(tok_.pos, tok_.text);
    // A token can be a string of megabytes; the message shows its start.
    constexpr std::size_t kShown = 40;
    std::string message = tok_.kind == TokenKind::End
                              ? std::string("unexpected end of input")
                              : "unexpected \"" + std::string(tok_.text.substr(0, kShown)) +
                                    (tok_.text.size() > kShown ? "...\"" : "\"");
    message += ' ';
    message += context;
    return fail(tok_.pos, message);
  }

  bool expect(TokenKind kind, std::string_view context) {
    if (tok_.kind != kind) return unexpected(context);
    advance();
    return true;
  }

  bool checkHeight(Parsed& p, std::size_t pos) {
    if (p.height > kMaxHeight) return fail(pos, "expression too deep");
    return true;
  }

  bool parseExpr(int minPrecedence, Parsed& out) {
    Nesting nesting(depth_);
    if (nesting.tooDeep()) return fail(tok_.pos, "expression nested too deeply");
    Parsed lhs;
    if (!parseUnary(lhs)) return false;
    while (true) {
      const int prec = precedence(tok_.kind);
      if (prec == 0 || prec < minPrecedence) break;
      const Token opToken = tok_;
      const BinaryOp op = binaryOp(tok_.kind);
      advance();

      BinaryOperation node{op, nullptr, nullptr, std::nullopt, false};
      if (tok_.kind == TokenKind::Bool) {
        if (!isComparison(op)) {
          return fail(tok_.pos, "bool modifier can only be used on comparison operators");
        }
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
          if (tok_.kind == TokenKind::LeftParen && !parseLabelList(matching.include)) return false;
        }
      }

      Parsed rhs;
      if (!parseExpr(op == BinaryOp::Pow ? prec : prec + 1, rhs)) return false;

      if (!isScalarOrVector(lhs.kind) || !isScalarOrVector(rhs.kind)) {
        return fail(opToken.pos,
                    "binary expression must contain only scalar and instant vector types");
      }
      const bool bothScalar = lhs.kind == ValueKind::Scalar && rhs.kind == ValueKind::Scalar;
      const bool anyScalar = lhs.kind == ValueKind::Scalar || rhs.kind == ValueKind::Scalar;
      if (isComparison(op) && !node.returnBool && bothScalar) {
        return fail(opToken.pos, "comparisons between scalars must use bool modifier");
      }
      if (isSetOperator(op) && anyScalar) {
        return fail(opToken.pos, "set operator not allowed in binary scalar expression");
      }
      if (matching.on && overlap(matching.matchingLabels, matching.include)) {
        return fail(opToken.pos, "a label must not occur in on and group clause at once");
      }
      if (anyScalar) {
        if (!matching.matchingLabels.empty()) {
          return fail(opToken.pos, "vector matching only allowed between instant vectors");
        }
      } else {
        if (isSetOperator(op)) {
          if (matching.card != Cardinality::OneToOne) {
            return fail(opToken.pos, "no grouping allowed for set operations");
          }
          matching.card = Cardinality::ManyToMany;
        }
        node.matching = std::move(matching);
      }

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
    if (!parseExpr(kPowPrecedence, operand)) return false;
    if (auto* number = std::get_if<NumberLiteral>(&operand.expr->node)) {
      if (op == UnaryOp::Minus) number->value = -number->value;
      out = std::move(operand);
      return true;
    }
    if (!isScalarOrVector(operand.kind)) {
      return fail(sign.pos, "unary expression only allowed on scalars and instant vectors");
    }
    out.kind = operand.kind;
    out.height = operand.height + 1;
    out.expr = makeExpr(UnaryOperation{op, std::move(operand.expr)});
    return checkHeight(out, sign.pos);
  }

  bool parsePostfix(Parsed& out) {
    if (!parsePrimary(out)) return false;
    if (tok_.kind == TokenKind::LeftBracket && !parseBracket(out)) return false;
    if (tok_.kind == TokenKind::Offset && !parseOffset(out)) return false;
    return true;
  }

  bool parsePrimary(Parsed& out) {
    switch (tok_.kind) {
      case TokenKind::Number: {
        double value = 0;
        if (!parseNumber(tok_.text, value)) return fail(tok_.pos, "invalid number");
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
        if (!expect(TokenKind::RightParen, "in parentheses")) return false;
        out.kind = inner.kind;
        out.height = inner.height + 1;
        out.expr = makeExpr(ParenExpr{std::move(inner.expr)});
        return checkHeight(out, pos);
      }
      case TokenKind::LeftBrace:
        return parseSelector({}, out);
      case TokenKind::Identifier: {
        const Token name = tok_;
        advance();
        if (tok_.kind == TokenKind::LeftParen) return parseCall(name, out);
        return parseSelector(name.text, out);
      }
      case TokenKind::MetricIdentifier: {
        const std::string_view name = tok_.text;
        advance();
        return parseSelector(name, out);
      }
      default:
        if (isAggregator(tok_.kind)) return parseAggregation(out);
        return unexpected("where an expression was expected");
    }
  }

  bool parseSelector(std::string_view name, Parsed& out) {
    const std::size_t pos = tok_.pos;
    VectorSelector selector{std::string(name), {}, 0};
    if (tok_.kind == TokenKind::LeftBrace && !parseMatchers(selector.matchers)) return false;
    if (!name.empty()) {
      for (const auto& m : selector.matchers) {
        if (m.name == kMetricNameLabel) return fail(pos, "metric name must not be set twice");
      }
      selector.matchers.push_back(
          makeEqualMatcher(std::string(kMetricNameLabel), std::string(name)));
    }
    if (selector.matchers.empty()) {
      return fail(pos, "vector selector must contain at least one matcher");
    }
    if (std::all_of(selector.matchers.begin(), selector.matchers.end(),
                    [](const LabelMatcher& m) { return m.matches(""); })) {
      return fail(pos, "vector selector must contain at least one non-empty matcher");
    }
    out = {makeExpr(std::move(selector)), ValueKind::InstantVector, 1};
    return true;
  }

  // A label name in braces or in a label list: any word without ":", the
  // keywords included.
  bool isLabelName(const Token& t, bool numberWords) const {
    if (!t.word || t.kind == TokenKind::MetricIdentifier) return false;
    return numberWords || t.kind != TokenKind::Number;
  }

  bool parseMatchers(std::vector<LabelMatcher>& matchers) {
    advance();  // past "{"
    std::string value;
    while (tok_.kind != TokenKind::RightBrace) {
      if (!isLabelName(tok_, true)) return unexpected("in label matching, expected label name");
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
          return unexpected("in label matching, expected a matching operator");
      }
      advance();
      if (tok_.kind != TokenKind::String) return unexpected("in label matching, expected string");
      if (!unquote(tok_.text, value)) return fail(tok_.pos, "invalid escape in string");
      const std::size_t valuePos = tok_.pos;
      advance();
      std::string reason;
      auto matcher = makeMatcher(kind, std::move(name), std::move(value), &reason);
      if (!matcher) return fail(valuePos, "invalid regular expression: " + reason);
      if (matcher->pattern) {
        patternCost_ += patternCost(*matcher->pattern);
        if (patternCost_ > kMaxPatternCost) {
          return fail(valuePos, "regular expressions too large in total");
        }
      }
      matchers.push_back(std::move(*matcher));
      if (tok_.kind == TokenKind::Comma) {
        advance();
      } else if (tok_.kind != TokenKind::RightBrace) {
        return unexpected("in label matching, expected \",\" or \"}\"");
      }
    }
    advance();  // past "}"
    return true;
  }

  bool parseLabelList(std::vector<std::string>& labels) {
    if (!expect(TokenKind::LeftParen, "where a label list was expected")) return false;
    if (tok_.kind == TokenKind::RightParen) {
      advance();
      return true;
    }
    while (true) {
      if (!isLabelName(tok_, false)) return unexpected("in label list, expected label name");
      labels.emplace_back(tok_.text);
      advance();
      if (tok_.kind == TokenKind::RightParen) {
        advance();
        return true;
      }
      if (!expect(TokenKind::Comma, "in label list")) return false;
    }
  }

  bool readDuration(Duration& value) {
    if (tok_.kind != TokenKind::Duration) return unexpected("where a duration was expected");
    if (!parseDuration(tok_.text, value)) {
      return fail(tok_.pos,
                  "duration must be a positive whole number and one of the units "
                  "s, m, h, d, w, y");
    }
    advance();
    return true;
  }

  bool parseBracket(Parsed& out) {
    const Token open = tok_;
    advance();
    if (tok_.kind == TokenKind::Duration && tok_.pos != open.pos + 1) {
      return fail(tok_.pos, "the duration must follow \"[\" directly");
    }
    Duration range = 0;
    if (!readDuration(range)) return false;
    if (tok_.kind == TokenKind::RightBracket) {
      advance();
      auto* selector = std::get_if<VectorSelector>(&out.expr->node);
      if (!selector) return fail(open.pos, "ranges only allowed for vector selectors");
      out.expr = makeExpr(
          RangeSelector{std::move(selector->metricName), std::move(selector->matchers), range, 0});
      out.kind = ValueKind::RangeVector;
      return true;
    }
    if (!expect(TokenKind::Colon, "in range or subquery")) return false;
    Duration step = 0;
    if (tok_.kind != TokenKind::RightBracket && !readDuration(step)) return false;
    if (!expect(TokenKind::RightBracket, "in subquery")) return false;
    if (out.kind != ValueKind::InstantVector) {
      return fail(open.pos, "subquery is only allowed on an instant vector, got " +
                                std::string(kindName(out.kind)));
    }
    out.expr = makeExpr(Subquery{std::move(out.expr), range, step, 0});
    out.kind = ValueKind::RangeVector;
    ++out.height;
    return checkHeight(out, open.pos);
  }

  bool parseOffset(Parsed& out) {
    const std::size_t pos = tok_.pos;
    advance();
    Duration offset = 0;
    if (!readDuration(offset)) return false;
    return std::visit(
        [&]<class T>(T& node) {
          if constexpr (std::is_same_v<T, VectorSelector> || std::is_same_v<T, RangeSelector> ||
                        std::is_same_v<T, Subquery>) {
            node.offset = offset;
            return true;
          } else {
            return fail(pos, "offset modifier must follow a selector or a subquery");
          }
        },
        out.expr->node);
  }

  bool parseAggregation(Parsed& out) {
    const std::size_t pos = tok_.pos;
    Aggregation node{aggregateOp(tok_.kind), nullptr, nullptr, {}, false};
    advance();
    bool grouped = false;
    auto parseGrouping = [&]() {
      node.without = tok_.kind == TokenKind::Without;
      grouped = true;
      advance();
      return parseLabelList(node.grouping);
    };
    if ((tok_.kind == TokenKind::By || tok_.kind == TokenKind::Without) && !parseGrouping()) {
      return false;
    }
    if (!expect(TokenKind::LeftParen, "in aggregation")) return false;
    Parsed param;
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
      if (!expect(TokenKind::Comma, "in aggregation")) return false;
    }
    const std::size_t argPos = tok_.pos;
    Parsed arg;
    if (!parseExpr(0, arg)) return false;
    if (arg.kind != ValueKind::InstantVector) {
      return fail(argPos, "expected type instant vector in aggregation expression, got " +
                              std::string(kindName(arg.kind)));
    }
    if (!expect(TokenKind::RightParen, "in aggregation")) return false;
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
    if (!func) return fail(name.pos, "unknown function \"" + std::string(name.text) + "\"");
    advance();  // past "("
    FunctionCall call{func, {}};
    int height = 0;
    if (tok_.kind != TokenKind::RightParen) {
      while (true) {
        const std::size_t argPos = tok_.pos;
        if (func->maxArguments != Function::kUnbounded &&
            call.args.size() >= static_cast<std::size_t>(func->maxArguments)) {
          return fail(argPos, "too many arguments in call to \"" + std::string(func->name) + "\"");
        }
        Parsed arg;
        if (!parseExpr(0, arg)) return false;
        const ValueKind wanted = func->argumentKind(call.args.size());
        if (arg.kind != wanted) {
          return fail(argPos, "expected type " + std::string(kindName(wanted)) + " in call to \"" +
                                  std::string(func->name) + "\", got " +
                                  std::string(kindName(arg.kind)));
        }
        height = std::max(height, arg.height);
        call.args.push_back(std::move(arg.expr));
        if (tok_.kind != TokenKind::Comma) break;
        advance();
      }
    }
    if (!expect(TokenKind::RightParen, "in function call")) return false;
    if (call.args.size() < static_cast<std::size_t>(func->minArguments)) {
      return fail(name.pos, "too few arguments in call to \"" + std::string(func->name) + "\"");
    }
    out.expr = makeExpr(std::move(call));
    out.kind = func->resultKind;
    out.height = height + 1;
    return checkHeight(out, name.pos);
  }

  Lexer lexer_;
  Token tok_;
  std::string error_;
  int depth_ = 0;
  long patternCost_ = 0;
};

}  // namespace

ParseResult parse(std::string_view text) { return Parser(text).run(); }

}  // namespace vantrel::promql
