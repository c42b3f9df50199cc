#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/usage.hpp"
#include "cli/value.hpp"
#include "cli/words.hpp"

namespace vantrel::cli {

// What a command line asks for besides flag values. Each request but `none`
// ends the program with status 0 once performed.
enum class Request {
  none,
  help,                  // --help: the usage text on standard error
  helpLong,              // --help-long: the usage text on standard output
  helpMan,               // --help-man: the manual page on standard output
  completionBash,        // --completion-bash: completion candidates
  completionScriptBash,  // --completion-script-bash
  completionScriptZsh,   // --completion-script-zsh
};

struct ParseFailure {
  std::string message;
  // The words themselves could not be read (unknown flag, missing value,
  // positional word, argument file): no usage text can be written for them.
  bool wordsUnreadable = false;
};

struct Streams {
  int out = 1;
  int err = 2;
};

// One flag, declared with Parser::flag and set up with the chained calls.
class Flag {
 public:
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  // The text applied when the flag is absent, also shown in the usage text.
  Flag& defaultText(std::string text);
  // Keeps the flag out of the usage text, the manual page and the completion
  // candidates.
  Flag& hidden();

  // Binding a target makes the flag take a value. A text flag shows its
  // default in double quotes.
  Flag& stringVar(std::string& target);
  Flag& int64Var(std::int64_t& target);
  // A switch takes no value: "--name" sets the target, "--no-name" clears it.
  // Its usage form is "--[no-]name". One that asks for an action (as
  // --version) rather than a setting is not `negatable`: "--name" only.
  Flag& boolVar(bool& target, bool negatable = true);
  Flag& value(std::unique_ptr<Value> target);
  template <Settable T>
  Flag& setterVar(T& target) {
    return value(std::make_unique<SettableValue<T>>(target));
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  bool isHidden() const { return hidden_; }
  bool takesValue() const { return target_ != nullptr && !switch_; }
  bool isSwitch() const { return switch_; }

  // "--" and the name; for a flag that takes a value also "=" and the default
  // (quoted for a text flag), or the name in capitals when there is none.
  std::string usageForm() const;

 private:
  friend class Parser;
  Flag(std::string name, std::string help, Request request = Request::none);

  std::string name_;
  std::string help_;
  Request request_;
  std::optional<std::string> default_;
  bool hidden_ = false;
  bool quoteDefault_ = false;
  bool switch_ = false;
  bool negatable_ = false;
  std::unique_ptr<Value> target_;
};

// A command-line parser that takes flags only, with generated usage text,
// manual page and shell completion. It declares by itself --help (shown) and
// --help-long, --help-man, --completion-bash, --completion-script-bash and
// --completion-script-zsh (hidden); they take no value.
class Parser {
 public:
  Parser(std::string name, std::string description);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Declares a flag; names are unique. The reference stays valid as long as
  // the parser.
  Flag& flag(std::string name, std::string help);

  // Reads the words (see readWords) and applies the values: first the default
  // of every flag that takes a value and was not given, then the given values
  // in the order of the words. The outcome, in this order of precedence:
  //   --completion-bash among the words read gives completionBash, whatever
  //     else is wrong with the words;
  //   a reading problem fails, with wordsUnreadable set;
  //   the first of the other parser flags in the words gives its request,
  //     even when a value is refused or a flag repeated;
  //   the first refused value or repeated flag, in word order, fails;
  //   otherwise none.
  std::expected<Request, ParseFailure> parse(std::span<const std::string> words);

  // Writes what `request` asks for; `words` are those given to parse.
  void perform(Request request, std::span<const std::string> words, Streams streams = {}) const;

  // Reads the words again and writes the usage text to `fd`, laid out at that
  // stream's width; when the words cannot be read, writes instead the name,
  // ": error: " and the problem as one line. Gives whether the usage text was
  // written.
  bool writeUsage(std::span<const std::string> words, int fd) const;

  // The texts themselves.
  std::string usage(int width) const;
  std::string manPage() const;
  // Candidates for the words typed so far, which exclude "--completion-bash".
  std::string completion(std::span<const std::string> words) const;
  std::string completionScriptBash() const;
  std::string completionScriptZsh() const;

  const std::string& name() const { return name_; }

 private:
  Flag& declare(std::string name, std::string help, Request request);
  std::vector<FlagShape> shapes() const;
  std::vector<UsageRow> shownRows() const;

  std::string name_;
  std::string description_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace vantrel::cli
