#include "cli/words.hpp"

#include <expected>

#include "cli/argument_file.hpp"
#include "text/utf8.hpp"

namespace vantrel::cli {
namespace {

// Gives the command-line words one by one with argument files expanded in
// place.
class WordSource {
 public:
  explicit WordSource(std::span<const std::string> words) : words_(words) {}

  // The next word, nothing at the end, or the problem of an argument file.
  std::expected<std::optional<std::string>, std::string> next() {
    for (;;) {
      // File words are returned before the "@" test below is reached, so they are not expanded
      // again. An empty file falls through to the next command-line word.
      if (nextFileWord_ < fileWords_.size()) return std::move(fileWords_[nextFileWord_++]);
      if (nextWord_ == words_.size()) return std::nullopt;
      const std::string& word = words_[nextWord_++];
      if (flagsEnded || !word.starts_with('@')) return word;
      if (word.size() == 1) return std::unexpected("expected @ file to expand arguments from");
      auto fileWords = readArgumentFile(word.substr(1));
      if (!fileWords) return std::unexpected(std::move(fileWords.error()));
      fileWords_ = std::move(*fileWords);
      nextFileWord_ = 0;
    }
  }

  // Set once "--" has been read: later words are not expanded.
  bool flagsEnded = false;

 private:
  std::span<const std::string> words_;
  std::size_t nextWord_ = 0;
  std::vector<std::string> fileWords_;
  std::size_t nextFileWord_ = 0;
};

// "-" and the character after it, as the word was typed.
std::string shortFlag(std::string_view word) {
  std::string flag = "-";
  if (word.size() > 1) {
    // Decodes a whole UTF-8 character, so that a multi-byte letter is not cut in half in the
    // message.
    const text::Utf8Char c = text::decodeUtf8(word, 1);
    text::appendUtf8(flag, c.codePoint);
  }
  return flag;
}

std::optional<std::size_t> findFlag(std::span<const FlagShape> flags, std::string_view name) {
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

WordsRead readWords(std::span<const std::string> words, std::span<const FlagShape> flags) {
  WordsRead read;
  WordSource source(words);
  const auto fail = [&](std::string problem) {
    read.problem = std::move(problem);
    return std::move(read);
  };

  for (;;) {
    auto next = source.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) return read;
    const std::string word = std::move(**next);

    if (source.flagsEnded) return fail("unexpected " + word);
    if (word == "--") {
      source.flagsEnded = true;
      continue;
    }
    if (!word.starts_with('-')) return fail("unexpected " + word);
    if (!word.starts_with("--")) return fail("unknown short flag '" + shortFlag(word) + "'");

    const std::string_view body = std::string_view(word).substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    auto flag = findFlag(flags, name);
    bool negated = false;
    if (!flag && name.starts_with("no-")) {
      flag = findFlag(flags, name.substr(3));
      negated = flag && flags[*flag].negatable;
      if (!negated) flag.reset();
    }
    if (!flag) return fail("unknown long flag '--" + std::string(name) + "'");

    if (!flags[*flag].takesValue) {
      read.uses.push_back({*flag, std::nullopt, negated});
      if (equals != std::string_view::npos) {
        return fail("unexpected " + std::string(body.substr(equals + 1)));
      }
      continue;
    }
    if (equals != std::string_view::npos) {
      read.uses.push_back({*flag, std::string(body.substr(equals + 1))});
      continue;
    }
    auto value = source.next();
    if (!value) return fail(std::move(value.error()));
    if (!*value || (*value)->starts_with('-')) {
      return fail("expected argument for flag '--" + std::string(name) + "'");
    }
    read.uses.push_back({*flag, std::move(**value)});
  }
}

}  // namespace vantrel::cli
