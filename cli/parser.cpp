#include "cli/parser.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "cli/completion.hpp"
#include "cli/man_page.hpp"
#include "cli/quote.hpp"
#include "cli/terminal.hpp"

namespace vantrel::cli {

Flag::Flag(std::string name, std::string help, Request request)
    : name_(std::move(name)), help_(std::move(help)), request_(request) {}

Flag& Flag::defaultText(std::string text) {
  default_ = std::move(text);
  return *this;
}

Flag& Flag::hidden() {
  hidden_ = true;
  return *this;
}

Flag& Flag::stringVar(std::string& target) {
  // The order matters: value() clears quoteDefault_, so the mark for a text flag has to be set
  // after it.
  value(std::make_unique<StringValue>(target));
  quoteDefault_ = true;
  return *this;
}

Flag& Flag::int64Var(std::int64_t& target) { return value(std::make_unique<Int64Value>(target)); }

Flag& Flag::boolVar(bool& target, bool negatable) {
  value(std::make_unique<BoolValue>(target));
  switch_ = true;
  negatable_ = negatable;
  return *this;
}

Flag& Flag::value(std::unique_ptr<Value> target) {
  assert(request_ == Request::none);
  target_ = std::move(target);
  quoteDefault_ = false;
  switch_ = false;
  return *this;
}

std::string Flag::usageForm() const {
  if (switch_) return (negatable_ ? "--[no-]" : "--") + name_;
  std::string form = "--" + name_;
  if (!takesValue()) return form;
  form += '=';
  if (!default_) {
    std::ranges::transform(name_, std::back_inserter(form), [](char c) {
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    });
  } else if (quoteDefault_) {
    form += quote(*default_);
  } else {
    form += *default_;
  }
  return form;
}

Parser::Parser(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
  // Declared before any caller's flag, so --help heads the list of options.
  declare("help", "Show context-sensitive help (also try --help-long and --help-man).",
          Request::help);
  declare("help-long", "Generate long help.", Request::helpLong).hidden();
  declare("help-man", "Generate a man page.", Request::helpMan).hidden();
  declare("completion-bash", "Output possible completions for the given args.",
          Request::completionBash)
      .hidden();
  declare("completion-script-bash", "Generate completion script for bash.",
          Request::completionScriptBash)
      .hidden();
  declare("completion-script-zsh", "Generate completion script for ZSH.",
          Request::completionScriptZsh)
      .hidden();
}

Flag& Parser::flag(std::string name, std::string help) {
  return declare(std::move(name), std::move(help), Request::none);
}

Flag& Parser::declare(std::string name, std::string help, Request request) {
  assert(std::ranges::none_of(flags_, [&](const auto& flag) { return flag->name_ == name; }));
  // Each flag has its own allocation, so references handed out earlier survive when the vector
  // grows.
  flags_.push_back(std::unique_ptr<Flag>(new Flag(std::move(name), std::move(help), request)));
  return *flags_.back();
}

std::vector<FlagShape> Parser::shapes() const {
  std::vector<FlagShape> shapes;
  shapes.reserve(flags_.size());
  for (const auto& flag : flags_)
    shapes.push_back({flag->name_, flag->takesValue(), flag->switch_ && flag->negatable_});
  return shapes;
}

std::vector<UsageRow> Parser::shownRows() const {
  std::vector<UsageRow> rows;
  for (const auto& flag : flags_) {
    if (!flag->hidden_) rows.push_back({flag->usageForm(), flag->help_});
  }
  return rows;
}

std::expected<Request, ParseFailure> Parser::parse(std::span<const std::string> words) {
  const WordsRead read = readWords(words, shapes());
  for (const FlagUse& use : read.uses) {
    if (flags_[use.flag]->request_ == Request::completionBash) return Request::completionBash;
  }
  if (read.problem) return std::unexpected(ParseFailure{*read.problem, true});

  std::optional<std::string> refusal;
  std::vector<bool> given(flags_.size(), false);
  for (const FlagUse& use : read.uses) given[use.flag] = true;
  for (std::size_t i = 0; i < flags_.size() && !refusal; ++i) {
    const Flag& flag = *flags_[i];
    if (!given[i] && flag.target_ && flag.default_) refusal = flag.target_->set(*flag.default_);
  }
  std::vector<bool> seen(flags_.size(), false);
  for (const FlagUse& use : read.uses) {
    if (refusal) break;
    const Flag& flag = *flags_[use.flag];
    if (seen[use.flag]) {
      refusal = "flag '" + flag.name_ + "' cannot be repeated";
      break;
    }
    seen[use.flag] = true;
    if (use.value) {
      refusal = flag.target_->set(*use.value);
    } else if (flag.switch_) {
      refusal = flag.target_->set(use.negated ? "false" : "true");
    }
  }

  for (const FlagUse& use : read.uses) {
    if (flags_[use.flag]->request_ != Request::none) return flags_[use.flag]->request_;
  }
  if (refusal) return std::unexpected(ParseFailure{std::move(*refusal), false});
  return Request::none;
}

void Parser::perform(Request request, std::span<const std::string> words, Streams streams) const {
  switch (request) {
    case Request::none:
      return;
    case Request::help:
      writeAll(streams.err, usage(outputWidth(streams.err)));
      return;
    case Request::helpLong:
      writeAll(streams.out, usage(outputWidth(streams.out)));
      return;
    case Request::helpMan:
      writeAll(streams.out, manPage());
      return;
    case Request::completionBash: {
      std::vector<std::string> typed(words.begin(), words.end());
      // completion() expects the words without this flag: {"--completion-bash", "--li"} becomes
      // {"--li"}. Only the first occurrence is removed.
      const auto flagWord = std::ranges::find(typed, "--completion-bash");
      if (flagWord != typed.end()) typed.erase(flagWord);
      writeAll(streams.out, completion(typed));
      return;
    }
    case Request::completionScriptBash:
      writeAll(streams.out, completionScriptBash());
      return;
    case Request::completionScriptZsh:
      writeAll(streams.out, completionScriptZsh());
      return;
  }
}

bool Parser::writeUsage(std::span<const std::string> words, int fd) const {
  // Only the reading step is repeated and no value is applied, so a refused value does not keep
  // the usage text from being written.
  const WordsRead read = readWords(words, shapes());
  if (read.problem) {
    writeAll(fd, name_ + ": error: " + *read.problem + "\n");
    return false;
  }
  writeAll(fd, usage(outputWidth(fd)));
  return true;
}

std::string Parser::usage(int width) const {
  return formatUsage(name_, description_, shownRows(), width);
}

std::string Parser::manPage() const { return formatManPage(name_, description_, shownRows()); }

std::string Parser::completion(std::span<const std::string> words) const {
  std::vector<std::string_view> all;
  std::vector<std::string_view> shown;
  // "--no-name" names a switch as much as "--name" does; only the latter is offered.
  std::vector<std::string> negations;
  for (const auto& flag : flags_) {
    all.push_back(flag->name_);
    if (!flag->hidden_) shown.push_back(flag->name_);
    if (flag->switch_ && flag->negatable_) negations.push_back("no-" + flag->name_);
  }
  all.insert(all.end(), negations.begin(), negations.end());
  return completionCandidates(words, all, shown);
}

std::string Parser::completionScriptBash() const { return cli::completionScriptBash(name_); }

std::string Parser::completionScriptZsh() const { return cli::completionScriptZsh(name_); }

}  // namespace vantrel::cli
