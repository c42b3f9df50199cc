#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// What the word reader needs to know of a flag.
struct FlagShape {
  std::string_view name;
  bool takesValue = false;
  // A switch: "--name" turns it on and "--no-name" off.
  bool negatable = false;
};

// One flag met in the words: its index in the shapes given to readWords and,
// for a flag that takes one, its value.
struct FlagUse {
  std::size_t flag = 0;
  std::optional<std::string> value;
  // The switch was given as "--no-name".
  bool negated = false;
};

struct WordsRead {
  // The flags met, in the order of the words, up to the first problem.
  std::vector<FlagUse> uses;
  // The first problem met, if any; reading stops there.
  std::optional<std::string> problem;
};

// Reads command-line words against the declared flags:
//   "--" ends the flags: every later word is positional, taken literally;
//   "--name=value" and "--name value" (the next word must not begin with "-")
//     for a flag that takes a value, "--name" for one that takes none (a text
//     after "=" then stands as the next word, a positional one);
//   "--no-name" for a switch turns it off, unless a flag has that name;
//   "-x" is a one-letter flag, of which there are none;
//   "@path" is replaced by the words of that argument file (readArgumentFile).
//     Words read from a file are not expanded again: one that begins with "@"
//     is a positional word. This also keeps a file that names itself from
//     expanding without end;
//   any other word is positional, and the program takes none.
// Repeated flags are not a reading problem; applying values finds them.
WordsRead readWords(std::span<const std::string> words, std::span<const FlagShape> flags);

}  // namespace vantrel::cli
