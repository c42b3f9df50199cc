#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel::cli {

// The completion candidates for the words typed so far. The word examined is
// the one before the last when that one begins with "--" and the last does
// not, else the last word when it begins with "--". When there is such a word
// and it does not name one of `allFlags` exactly, the result is "--" and the
// name of each of `shownFlags`, in order, one per line with no line feed after
// the last; otherwise it is empty.
std::string completionCandidates(std::span<const std::string> words,
                                 std::span<const std::string_view> allFlags,
                                 std::span<const std::string_view> shownFlags);

// A bash script that defines _NAME_bash_autocomplete, which runs the program
// with "--completion-bash" and the words typed so far and offers its output as
// completions of the current word, and registers it for NAME.
std::string completionScriptBash(std::string_view name);

// The same function for zsh, through zsh's bash-completion support.
std::string completionScriptZsh(std::string_view name);

}  // namespace vantrel::cli
