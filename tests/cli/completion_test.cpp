/*
 * Checks which flags are offered for a partly typed command line, and the text of the scripts that
 * hook completion into bash and zsh. The candidate tests pass in two name lists, one of all known
 * flags and one of those that may be offered, so the two roles can be told apart.
 */
#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {
namespace {

// "help-long" appears here but not in kShown: it is recognised as a complete flag yet is not
// offered.
constexpr std::string_view kAll[] = {"help", "help-long", "cache-max-size", "cache-item-ttl",
                                     "log-level"};
constexpr std::string_view kShown[] = {"help", "cache-max-size", "cache-item-ttl", "log-level"};
// Candidates are joined by newlines with none at the end. The full list is expected even for
// "--ca", so it is not narrowed to the typed prefix.
constexpr std::string_view kEveryShownFlag =
    "--help\n--cache-max-size\n--cache-item-ttl\n--log-level";

struct CompletionCase {
  std::vector<std::string> words;
  std::string_view candidates;
};

class Candidates : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Candidates, FollowTheExaminedWord) {
  EXPECT_EQ(completionCandidates(GetParam().words, kAll, kShown), GetParam().candidates);
}

// The cases fit one rule: examine the last word if it starts with "--", otherwise the word before
// it. If the examined word starts with "--" and is not exactly a known flag, all shown flags are
// offered. So "--cache", "x" offers them, while "--cache-max-size", "10" offers nothing.
INSTANTIATE_TEST_SUITE_P(
    Words, Candidates,
    ::testing::Values(CompletionCase{{}, ""}, CompletionCase{{""}, ""}, CompletionCase{{"ca"}, ""},
                      CompletionCase{{"--"}, kEveryShownFlag},
                      CompletionCase{{"--ca"}, kEveryShownFlag},
                      CompletionCase{{"--cache-max-size"}, ""}, CompletionCase{{"--help-long"}, ""},
                      CompletionCase{{"--cache-max-size="}, kEveryShownFlag},
                      CompletionCase{{"--cache-max-size", ""}, ""},
                      CompletionCase{{"--cache-max-size", "10"}, ""},
                      CompletionCase{{"--cache", ""}, kEveryShownFlag},
                      CompletionCase{{"--cache", "x"}, kEveryShownFlag},
                      CompletionCase{{"--log-level", "--ca"}, kEveryShownFlag},
                      CompletionCase{{"--ca", "--log-level"}, ""},
                      CompletionCase{{"--log-level", "info", ""}, ""},
                      CompletionCase{{"--log-level", "info", "--"}, kEveryShownFlag},
                      CompletionCase{{"-", ""}, ""}, CompletionCase{{"-h"}, ""}));

TEST(CompletionScripts, DefineAndRegisterTheFunction) {
  const std::string bash = completionScriptBash("vantrel");
  EXPECT_NE(bash.find("_vantrel_bash_autocomplete() {\n"), std::string::npos);
  EXPECT_NE(bash.find("--completion-bash"), std::string::npos);
  EXPECT_TRUE(bash.ends_with("complete -F _vantrel_bash_autocomplete -o default 'vantrel'\n"));

  const std::string zsh = completionScriptZsh("vantrel");
  // zsh looks for the #compdef tag on the first line of a completion file, so nothing may come
  // before it.
  EXPECT_TRUE(zsh.starts_with("#compdef vantrel\n"));
  EXPECT_NE(zsh.find("bashcompinit"), std::string::npos);
  EXPECT_NE(zsh.find("compinit"), std::string::npos);
  EXPECT_NE(zsh.find("_vantrel_bash_autocomplete() {\n"), std::string::npos);
  EXPECT_TRUE(zsh.ends_with("complete -F _vantrel_bash_autocomplete 'vantrel'\n"));
}

}  // namespace
}  // namespace vantrel::cli
