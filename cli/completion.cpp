/*
 * Works out which flags a shell may offer for a half-typed command line and builds the scripts
 * that ask for them. The generated shell function runs the program with the words typed so far and
 * reads the candidates from its output. Those candidates are not narrowed to the typed prefix
 * here; compgen does that in the script.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <optional>

namespace vantrel::cli {
namespace {

// Words are taken by offset, "${COMP_WORDS[@]:0:1}" rather than
// "${COMP_WORDS[0]}", which counts from 0 in bash and in zsh alike, whatever
// zsh's array options are.
std::string bashFunction(std::string_view name) {
  std::string out = "_";
  out += name;
  // The slice starting at 1 with length COMP_CWORD ends at the word being completed: when that is
  // word 2, words 1 and 2 are passed on.
  out +=
      "_bash_autocomplete() {\n"
      "    local cur opts\n"
      "    COMPREPLY=()\n"
      "    cur=\"${COMP_WORDS[@]:$COMP_CWORD:1}\"\n"
      "    opts=$(\"${COMP_WORDS[@]:0:1}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" "
      "2>/dev/null)\n"
      "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
      "    return 0\n"
      "}\n";
  return out;
}

// The name as one shell word.
std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string completionCandidates(std::span<const std::string> words,
                                 std::span<const std::string_view> allFlags,
                                 std::span<const std::string_view> shownFlags) {
  std::optional<std::string_view> examined;
  const std::size_t count = words.size();
  if (count >= 2 && words[count - 2].starts_with("--") && !words[count - 1].starts_with("--")) {
    examined = words[count - 2];
  } else if (count >= 1 && words[count - 1].starts_with("--")) {
    examined = words[count - 1];
  }
  if (!examined) return {};
  const std::string_view name = examined->substr(2);
  // A declared name needs no more flags offered: {"--out", "fi"} gives nothing when "out" is in
  // allFlags.
  if (std::ranges::find(allFlags, name) != allFlags.end()) return {};

  std::string out;
  for (const std::string_view flag : shownFlags) {
    if (!out.empty()) out += '\n';
    out += "--";
    out += flag;
  }
  return out;
}

std::string completionScriptBash(std::string_view name) {
  // With no candidates, "-o default" lets bash fall back to its own file name completion, which
  // suits flag values.
  return bashFunction(name) + "complete -F _" + std::string(name) +
         "_bash_autocomplete -o default " + shellWord(name) + "\n";
}

std::string completionScriptZsh(std::string_view name) {
  std::string out = "#compdef ";
  out += name;
  out +=
      "\n"
      "autoload -U compinit && compinit\n"
      "autoload -U bashcompinit && bashcompinit\n"
      "\n";
  out += bashFunction(name);
  out += "complete -F _" + std::string(name) + "_bash_autocomplete " + shellWord(name) + "\n";
  return out;
}

}  // namespace vantrel::cli
