#include "cli/parser.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tests/cli/capture.hpp"
#include "tests/cli/temp_dir.hpp"

namespace vantrel::cli {
namespace {

// A setting of the program's own: accepts only "red" and "green".
class Colour {
 public:
  std::expected<void, std::string> Set(std::string_view text) {
    // Refusing before the assignment leaves value_ as it was. The tests expect this text as the
    // parser's whole message, with nothing put before it, so changing it here changes the expected
    // outcomes below.
    if (text != "red" && text != "green")
      return std::unexpected("no such colour: " + std::string(text));
    value_ = text;
    return {};
  }
  std::string String() const { return value_; }

 private:
  std::string value_;
};

struct Targets {
  std::string name = "unset";
  // Neither the default 3 nor a count that a test passes, so a count that was not written shows.
  std::int64_t count = -1;
  Colour colour;
  std::string secret = "unset";
};

// The order of these calls is tested too: the usage text and the completion list show name, count
// and colour in the order declared here, after --help. The parser writes into the given Targets
// during parse, so it must still exist then.
void declare(Parser& parser, Targets& targets) {
  parser.flag("name", "The name.").defaultText("anon").stringVar(targets.name);
  parser.flag("count", "How many.").defaultText("3").int64Var(targets.count);
  parser.flag("colour", "The colour.").defaultText("red").setterVar(targets.colour);
  // Has no default and is hidden, yet it is parsed like the others: "--secret s" sets it, and
  // giving it twice is refused.
  parser.flag("secret", "Not shown.").hidden().stringVar(targets.secret);
}

// The outcome of parse written out: the request's name, or "!" and the
// message, with "(unreadable)" for word-reading problems.
std::string outcome(const std::expected<Request, ParseFailure>& result) {
  // The "!" keeps a failure message from being taken for the name of a request.
  if (!result) {
    return "!" + result.error().message + (result.error().wordsUnreadable ? " (unreadable)" : "");
  }
  switch (*result) {
    case Request::none:
      return "none";
    case Request::help:
      return "help";
    case Request::helpLong:
      return "help-long";
    case Request::helpMan:
      return "help-man";
    case Request::completionBash:
      return "completion-bash";
    case Request::completionScriptBash:
      return "completion-script-bash";
    case Request::completionScriptZsh:
      return "completion-script-zsh";
  }
  // Reached only by a value that has no case above; no test expects "?", so such a value fails the
  // comparison.
  return "?";
}

struct ParseCase {
  std::vector<std::string> words;
  std::string outcome;
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

// Parser and targets are new for each case, so nothing read in one case can count as a repeat in
// the next.
TEST_P(Parse, FollowsTheOrderOfOutcomes) {
  Parser parser("prog", "A program.");
  Targets targets;
  declare(parser, targets);
  EXPECT_EQ(outcome(parser.parse(GetParam().words)), GetParam().outcome);
}

// The cases fix an order of precedence: unreadable words, then completion, then help, then refused
// values and repeats. So "--count=abc --help" gives help, "--help --completion-bash" gives
// completion-bash, but "--ca --completion-bash" fails on "--ca", which is read before completion
// is asked for. Among several help flags the first one given wins. A count is read as a
// floating-point number first, hence the ParseFloat messages: 1e400 is beyond the range of a
// double, while inf can be read but is no finite number.
INSTANTIATE_TEST_SUITE_P(
    Words, Parse,
    ::testing::Values(
        ParseCase{{}, "none"}, ParseCase{{"--name=x", "--count=2", "--colour=green"}, "none"},
        ParseCase{{"--help"}, "help"}, ParseCase{{"--help-long"}, "help-long"},
        ParseCase{{"--help-man"}, "help-man"},
        ParseCase{{"--completion-script-bash"}, "completion-script-bash"},
        ParseCase{{"--completion-script-zsh"}, "completion-script-zsh"},
        ParseCase{{"--completion-bash"}, "completion-bash"},
        // Reading problems come first.
        ParseCase{{"--help", "--foo"}, "!unknown long flag '--foo' (unreadable)"},
        ParseCase{{"--count=abc", "--foo"}, "!unknown long flag '--foo' (unreadable)"},
        ParseCase{{"--help-man", "serve"}, "!unexpected serve (unreadable)"},
        ParseCase{{"--name", "--help"}, "!expected argument for flag '--name' (unreadable)"},
        // Then help, over refused values and repeats.
        ParseCase{{"--help", "--count=abc"}, "help"}, ParseCase{{"--count=abc", "--help"}, "help"},
        ParseCase{{"--name=a", "--name=b", "--help"}, "help"},
        ParseCase{{"--help", "--help"}, "help"}, ParseCase{{"--help-long", "--help"}, "help-long"},
        ParseCase{{"--help", "--help-man"}, "help"},
        ParseCase{{"--colour=blue", "--help-man"}, "help-man"},
        // Then refused values and repeats, in word order.
        ParseCase{{"--count=abc"}, "!strconv.ParseFloat: parsing \"abc\": invalid syntax"},
        ParseCase{{"--count=1e400"}, "!strconv.ParseFloat: parsing \"1e400\": value out of range"},
        ParseCase{{"--count=inf"}, "!invalid integer \"inf\": not a finite number"},
        ParseCase{{"--colour=blue"}, "!no such colour: blue"},
        ParseCase{{"--name=a", "--name=b"}, "!flag 'name' cannot be repeated"},
        ParseCase{{"--secret=a", "--secret=a"}, "!flag 'secret' cannot be repeated"},
        ParseCase{{"--colour=blue", "--name=a", "--name=b"}, "!no such colour: blue"},
        ParseCase{{"--name=a", "--name=b", "--colour=blue"}, "!flag 'name' cannot be repeated"},
        ParseCase{{"--count=x", "--colour=blue"},
                  "!strconv.ParseFloat: parsing \"x\": invalid syntax"},
        ParseCase{{"--colour=blue", "--count=x"}, "!no such colour: blue"},
        // Completion ignores everything else once its flag has been read.
        ParseCase{{"--completion-bash", "--ca"}, "completion-bash"},
        ParseCase{{"--completion-bash", "serve", "-h"}, "completion-bash"},
        ParseCase{{"--completion-bash", "--help"}, "completion-bash"},
        ParseCase{{"--help", "--completion-bash"}, "completion-bash"},
        ParseCase{{"--ca", "--completion-bash"}, "!unknown long flag '--ca' (unreadable)"}));

TEST(Parser, AppliesDefaultsToFlagsNotGiven) {
  Parser parser("prog", "");
  Targets targets;
  declare(parser, targets);
  ASSERT_EQ(outcome(parser.parse(std::vector<std::string>{"--count=2.9"})), "none");
  EXPECT_EQ(targets.name, "anon");
  // The fraction is cut off, not rounded. Rounding 2.9 would give 3, which is also the default, so
  // 2 shows that the given value was used as well.
  EXPECT_EQ(targets.count, 2);
  EXPECT_EQ(targets.colour.String(), "red");
  EXPECT_EQ(targets.secret, "unset");  // no default: left alone
}

TEST(Parser, AppliesGivenValues) {
  Parser parser("prog", "");
  Targets targets;
  declare(parser, targets);
  const std::vector<std::string> words = {"--name=", "--count",  "-0x1p4", "--colour",
                                          "green",   "--secret", "s"};
  // "-0x1p4" begins with "-", so it is no value in that form.
  EXPECT_EQ(outcome(parser.parse(words)), "!expected argument for flag '--count' (unreadable)");
  // The same parser is used again after a failed parse. "--name=" stands in both lists and is not
  // reported as repeated, so repeats are counted within one parse.
  const std::vector<std::string> fixed = {"--name=", "--count=-0x1p4", "--colour",
                                          "green",   "--secret",       "s"};
  ASSERT_EQ(outcome(parser.parse(fixed)), "none");
  // An empty value counts as given, so the default "anon" does not replace it.
  EXPECT_EQ(targets.name, "");
  // Hexadecimal floating-point notation: 0x1p4 is 1 times 2 to the 4th, 16, here with a minus
  // sign.
  EXPECT_EQ(targets.count, -16);
  EXPECT_EQ(targets.colour.String(), "green");
  EXPECT_EQ(targets.secret, "s");
}

TEST(Parser, SwitchesTurnOnAndOffWithoutAValue) {
  struct Case {
    std::vector<std::string> words;
    std::string outcome;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {{}, "none", false},
      {{"--verbose"}, "none", true},
      {{"--no-verbose"}, "none", false},
      {{"--verbose=true"}, "!unexpected true (unreadable)", true},
      {{"--verbose", "--no-verbose"}, "!flag 'verbose' cannot be repeated", true},
      // A text flag has no negated form.
      {{"--no-name=x"}, "!unknown long flag '--no-name' (unreadable)", false},
      // A flag's own name wins over the negated form of another.
      {{"--no-op"}, "none", false},
      // An action has no negated form.
      {{"--no-show"}, "!unknown long flag '--no-show' (unreadable)", false},
  };
  for (const Case& c : cases) {
    Parser parser("prog", "");
    bool verbose = true;
    bool op = false;
    std::string name;
    parser.flag("verbose", "Say more.").defaultText("false").boolVar(verbose);
    parser.flag("op", "A switch.").defaultText("false").boolVar(op);
    parser.flag("no-op", "Another switch.").defaultText("false").boolVar(op);
    bool shown = false;
    parser.flag("show", "An action.").defaultText("false").boolVar(shown, false);
    parser.flag("name", "The name.").stringVar(name);
    EXPECT_EQ(outcome(parser.parse(c.words)), c.outcome) << c.words.size();
    if (c.outcome == "none") {
      EXPECT_EQ(verbose, c.verbose) << c.words.size();
    }
    EXPECT_NE(parser.usage(80).find("--[no-]verbose  Say more."), std::string::npos);
    EXPECT_NE(parser.usage(80).find("  --show "), std::string::npos);
  }
}

// A default goes through the same Set as a given text, but only when the flag is absent. Declaring
// "blue" therefore raises no problem by itself; the first parse reports it, and the second
// succeeds because "--colour=red" makes the default unneeded.
TEST(Parser, ReportsARefusedDefault) {
  Parser parser("prog", "");
  Colour colour;
  parser.flag("colour", "").defaultText("blue").setterVar(colour);
  EXPECT_EQ(outcome(parser.parse(std::vector<std::string>{})), "!no such colour: blue");
  EXPECT_EQ(outcome(parser.parse(std::vector<std::string>{"--colour=red"})), "none");
}

TEST(Parser, ShowsOnlyHelpAndDeclaredFlagsThatAreNotHidden) {
  Parser parser("prog", "A program.");
  Targets targets;
  declare(parser, targets);
  // With no default to show, the usage text puts the flag's name in capitals after the "=":
  // --bare=BARE.
  std::int64_t bare = 0;
  parser.flag("bare", "No default.").int64Var(bare);
  // The longest first column, --name="anon", has 13 characters, so help starts at column 2 + 13 +
  // 2 = 17 and has 80 - 17 = 63 columns. The text for --help has 66 characters and must wrap. Only
  // the text default is quoted; those of count and colour are not. The other built-in flags are
  // missing just as --secret is.
  EXPECT_EQ(parser.usage(80),
            "usage: prog [<flags>]\n"
            "\n"
            "A program.\n"
            "\n"
            "Flags:\n"
            "  --help         Show context-sensitive help (also try --help-long and\n"
            "                 --help-man).\n"
            "  --name=\"anon\"  The name.\n"
            "  --count=3      How many.\n"
            "  --colour=red   The colour.\n"
            "  --bare=BARE    No default.\n"
            "\n");
}

TEST(Parser, QuotesTextDefaultsInTheUsageForm) {
  Parser parser("prog", "");
  std::string text;
  // Holds quotes and a line break, which must appear escaped: a raw line break would split the row
  // in the usage text.
  parser.flag("text", "").defaultText("a \"b\"\n").stringVar(text);
  EXPECT_NE(parser.usage(80).find("--text=\"a \\\"b\\\"\\n\""), std::string::npos);
}

TEST(Parser, CompletesFromShownFlags) {
  Parser parser("prog", "");
  Targets targets;
  declare(parser, targets);
  const std::string all = "--help\n--name\n--count\n--colour";
  // The list is not narrowed to the word begun: "--c" gets every shown flag, --help and --name
  // included.
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--c"}), all);
  // A word that already is a flag's full name gets nothing, and this holds for flags left out of
  // the list too, such as --secret and --help-man.
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--count"}), "");
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--secret"}), "");
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--help-man"}), "");
}

// A boolean flag: on by its name, off by "--no-" and its name, left alone
// when absent; it takes no value, and either form counts for repetition.
TEST(Parser, BooleanFlagsTurnOnAndOff) {
  struct Case {
    std::vector<std::string> words;
    std::string outcome;
    bool value;
  };
  const std::vector<Case> cases = {
      {{}, "none", true},
      {{"--verbose"}, "none", true},
      {{"--no-verbose"}, "none", false},
      {{"--verbose=false"}, "!unexpected false (unreadable)", true},
      {{"--no-verbose=1"}, "!unexpected 1 (unreadable)", true},
      {{"--verbose", "--no-verbose"}, "!flag 'verbose' cannot be repeated", true},
      {{"--no-name"}, "!unknown long flag '--no-name' (unreadable)", true},
      {{"--no-no-verbose"}, "!unknown long flag '--no-no-verbose' (unreadable)", true},
      {{"--no-help"}, "!unknown long flag '--no-help' (unreadable)", true},
  };
  for (const Case& c : cases) {
    Parser parser("prog", "");
    Targets targets;
    declare(parser, targets);
    bool verbose = true;
    parser.flag("verbose", "Talk.").boolVar(verbose);
    EXPECT_EQ(outcome(parser.parse(c.words)), c.outcome) << c.words.size();
    if (c.outcome == "none") {
      EXPECT_EQ(verbose, c.value) << (c.words.empty() ? "" : c.words[0]);
    }
  }
}

TEST(Parser, ShowsABooleanFlagWithItsNegation) {
  Parser parser("prog", "");
  bool verbose = false;
  parser.flag("verbose", "Talk.").boolVar(verbose);
  EXPECT_NE(parser.usage(80).find("  --[no-]verbose  Talk.\n"), std::string::npos);
  EXPECT_NE(parser.manPage().find("\\fB\\-\\-[no\\-]verbose\\fR\nTalk.\n"), std::string::npos)
      << parser.manPage();
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--v"}), "--help\n--verbose");
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--no-verbose"}), "");
  EXPECT_EQ(parser.completion(std::vector<std::string>{"--verbose"}), "");
}

// perform and writeUsage write to the given streams; the width comes from
// COLUMNS, since the captured streams are no terminals.
class Streamed : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable is set before each test and
  // TearDown takes it away again, lest it reach tests outside this fixture.
  void SetUp() override { ::setenv("COLUMNS", "80", 1); }
  void TearDown() override { ::unsetenv("COLUMNS"); }

  Parser parser{"prog", "A program."};
  Targets targets;
  testing::CapturedStream out;
  testing::CapturedStream err;
};

TEST_F(Streamed, HelpGoesToStandardErrorAndHelpLongToStandardOutput) {
  declare(parser, targets);
  const std::vector<std::string> none;
  parser.perform(Request::help, none, {out.fd(), err.fd()});
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), parser.usage(80));
  // The first pair already holds the output of help, so help-long needs streams of its own. Both
  // requests write the same text here and differ only in the stream.
  testing::CapturedStream longOut;
  testing::CapturedStream longErr;
  parser.perform(Request::helpLong, none, {longOut.fd(), longErr.fd()});
  EXPECT_EQ(longOut.text(), parser.usage(80));
  EXPECT_EQ(longErr.text(), "");
}

TEST_F(Streamed, TakesTheWidthFromColumns) {
  declare(parser, targets);
  ::setenv("COLUMNS", "30", 1);
  parser.perform(Request::help, std::vector<std::string>{}, {out.fd(), err.fd()});
  EXPECT_EQ(err.text(), parser.usage(30));
  // If both widths gave the same text, the check above would pass even with COLUMNS ignored.
  EXPECT_NE(parser.usage(30), parser.usage(80));
}

TEST_F(Streamed, CompletionLeavesOutItsOwnFlag) {
  declare(parser, targets);
  // perform gets the words as they were given, with the completion flag still among them. What is
  // left, "--na", gets the full list, without a line break at its end.
  parser.perform(Request::completionBash, std::vector<std::string>{"--completion-bash", "--na"},
                 {out.fd(), err.fd()});
  EXPECT_EQ(out.text(), "--help\n--name\n--count\n--colour");
  EXPECT_EQ(err.text(), "");
}

TEST_F(Streamed, ScriptsAndManPageGoToStandardOutput) {
  declare(parser, targets);
  const std::vector<std::string> none;
  parser.perform(Request::completionScriptBash, none, {out.fd(), err.fd()});
  parser.perform(Request::completionScriptZsh, none, {out.fd(), err.fd()});
  parser.perform(Request::helpMan, none, {out.fd(), err.fd()});
  // All three requests write to the same stream, so the texts must follow each other in the order
  // of the calls with nothing between them.
  EXPECT_EQ(out.text(),
            parser.completionScriptBash() + parser.completionScriptZsh() + parser.manPage());
  EXPECT_EQ(err.text(), "");
}

TEST_F(Streamed, WriteUsageReadsTheWordsAgain) {
  declare(parser, targets);
  // A refused value such as "abc" is no reading problem, so the usage text is still written and
  // the result is true.
  EXPECT_TRUE(parser.writeUsage(std::vector<std::string>{"--count=abc"}, err.fd()));
  EXPECT_EQ(err.text(), parser.usage(80));
  testing::CapturedStream second;
  // "-h" is a reading problem: its error line takes the place of the usage text, and the refused
  // count goes unmentioned.
  EXPECT_FALSE(parser.writeUsage(std::vector<std::string>{"--count=abc", "-h"}, second.fd()));
  EXPECT_EQ(second.text(), "prog: error: unknown short flag '-h'\n");
}

TEST(Parser, ReadsArgumentFiles) {
  const testing::TempDir dir;
  // Each line is one word, so the blank in "from file" needs no quoting. Were the "#" line not
  // skipped, --count would be given twice and the parse would fail.
  const std::string file = dir.write("args", "--name\nfrom file\n# --count=7\n--count=5\n");
  Parser parser("prog", "");
  Targets targets;
  declare(parser, targets);
  ASSERT_EQ(outcome(parser.parse(std::vector<std::string>{"@" + file})), "none");
  EXPECT_EQ(targets.name, "from file");
  EXPECT_EQ(targets.count, 5);
  // A flag read from a file counts as given, so naming it again on the command line is a repeat.
  EXPECT_EQ(outcome(parser.parse(std::vector<std::string>{"@" + file, "--name=x"})),
            "!flag 'name' cannot be repeated");
}

}  // namespace
}  // namespace vantrel::cli
