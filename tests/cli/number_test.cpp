/*
 * Checks two readers of numeric text: one gives a double, and the other cuts such a value down to
 * a signed 64-bit integer. Tables list the spellings that are accepted and refused, and separate
 * tests cover infinities, NaN and values out of range. Failures are compared by their full
 * message, so the wording is part of what is fixed here. The integer reader passes on the messages
 * of the first and adds its own for values that are not finite or do not fit.
 */
#include "cli/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vantrel::cli {
namespace {

struct FloatCase {
  std::string text;
  double value;
};

class AcceptedFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(AcceptedFloat, Reads) {
  const auto result = parseFloat(GetParam().text);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Exact equality is intended: the result must be the same double the compiler makes from the
  // literal, 0.1 included, with no tolerance for rounding.
  EXPECT_EQ(*result, GetParam().value);
}

// In the hex forms, p gives a power of two: 0x1.8p1 is 1.5 * 2 = 3, and 0x.8p1 is 0.5 * 2 = 1. An
// "e" there is a digit, so 0x1e5p0 is 485. An underscore may stand between digits or right after
// the 0x prefix. A value too small for a double, such as 1e-400, becomes zero and is not an error.
INSTANTIATE_TEST_SUITE_P(
    Syntax, AcceptedFloat,
    ::testing::Values(FloatCase{"120", 120}, FloatCase{"1e3", 1000}, FloatCase{"2.5", 2.5},
                      FloatCase{"-2.5", -2.5}, FloatCase{"+7", 7}, FloatCase{".5", 0.5},
                      FloatCase{"5.", 5}, FloatCase{"1E3", 1000}, FloatCase{"1e+3", 1000},
                      FloatCase{"25e-1", 2.5}, FloatCase{"0x1p10", 1024}, FloatCase{"0X1P10", 1024},
                      FloatCase{"0x1.8p1", 3}, FloatCase{"0x.8p1", 1}, FloatCase{"-0x1p-2", -0.25},
                      FloatCase{"0x1e5p0", 0x1e5}, FloatCase{"1_000", 1000},
                      FloatCase{"1_000.5", 1000.5}, FloatCase{"1e1_0", 1e10},
                      FloatCase{"0x_1p4", 16}, FloatCase{"0x1_0p0", 16}, FloatCase{"0_1", 1},
                      FloatCase{"007", 7}, FloatCase{"1e-400", 0}, FloatCase{"0e99999", 0},
                      FloatCase{"0.1", 0.1},
                      FloatCase{"1.7976931348623157e308", 1.7976931348623157e308}));

class RefusedFloat : public ::testing::TestWithParam<std::string> {};

TEST_P(RefusedFloat, SaysInvalidSyntax) {
  const auto result = parseFloat(GetParam());
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(), "strconv.ParseFloat: parsing \"" + GetParam() + "\": invalid syntax");
}

// Hex needs a p exponent, so "0x1" fails, and p needs the hex prefix, so "1p5" fails. Underscores
// may not lead, trail, double up or touch a dot, sign or exponent mark. NaN takes no sign, unlike
// infinity, and cut-off words such as "infin" are refused. The last entry is a digit outside
// ASCII, which does not count as one.
INSTANTIATE_TEST_SUITE_P(Syntax, RefusedFloat,
                         ::testing::Values("", "abc", "+", "-", ".", "1e", "1e+", "e5", "1.2.3",
                                           "0x", "0x1", "0x1.8", "0xp1", "0x1p", "1p5", "0b1",
                                           "0o7", " 1", "1 ", "1,5", "_1", "1_", "1__0", "1_.5",
                                           "1._5", "1_e5", "1e_5", "1e5_", "+_1", "0x1p_1", "+nan",
                                           "-nan", "infin", "infx", "nanx", "--1", "1f", "0x1g",
                                           "12a", "1e5.0", "٣"));

// The message quotes the input with escapes, so a newline or quote in it cannot break the message
// up.
TEST(ParseFloat, QuotesControlCharactersInTheMessage) {
  EXPECT_EQ(parseFloat("1\n\"x").error(),
            "strconv.ParseFloat: parsing \"1\\n\\\"x\": invalid syntax");
}

TEST(ParseFloat, BeyondTheDoubleRangeIsOutOfRange) {
  // The largest double lies just under 2^1024, so -0x1p1024 is already too large in magnitude. The
  // last text has no exponent and passes the limit by its number of digits alone. Unlike values
  // too small, these are errors and are not turned into infinity.
  for (const std::string text : {"1e400", "-1e400", "1e99999", "0x1p2000", "-0x1p1024",
                                 "179769313486231590000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000"
                                 "0000000000000000000000000000000000000000000000000000000000"}) {
    const auto result = parseFloat(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), "strconv.ParseFloat: parsing \"" + text + "\": value out of range");
  }
}

TEST(ParseFloat, ReadsInfinitiesAndNaNInAnyCase) {
  for (const std::string text : {"inf", "Inf", "+INF", "infinity", "-Infinity"}) {
    const auto result = parseFloat(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_TRUE(std::isinf(*result)) << text;
    // isinf holds for either sign, so the sign is checked apart. Only a leading "-" may make it
    // negative; "+INF" stays positive.
    EXPECT_EQ(std::signbit(*result), text.starts_with('-')) << text;
  }
  for (const std::string text : {"nan", "NaN", "NAN"}) {
    const auto result = parseFloat(text);
    ASSERT_TRUE(result.has_value()) << text;
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*result)) << text;
  }
}

struct IntegerCase {
  std::string text;
  std::int64_t value;
};

class AcceptedInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(AcceptedInteger, TruncatesTowardZero) {
  const auto result = parseTruncatedInt64(GetParam().text);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, GetParam().value);
}

// The text is read as a double first, which limits precision: 9007199254740993 is 2^53 + 1, has no
// double of its own and rounds to 9007199254740992. The lowest integer, -2^63, is exact as a
// double and is accepted. 9223372036854774784 is 2^63 - 1024, the largest double that still fits.
INSTANTIATE_TEST_SUITE_P(
    Values, AcceptedInteger,
    ::testing::Values(IntegerCase{"120", 120}, IntegerCase{"1e3", 1000}, IntegerCase{"2.9", 2},
                      IntegerCase{"-2.9", -2}, IntegerCase{"-0.5", 0}, IntegerCase{"0.999", 0},
                      IntegerCase{"-5", -5}, IntegerCase{"0x1p10", 1024}, IntegerCase{"0x1.8p1", 3},
                      IntegerCase{"1_000", 1000}, IntegerCase{"9007199254740993", 9007199254740992},
                      IntegerCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      IntegerCase{"-0x1p63", std::numeric_limits<std::int64_t>::min()},
                      IntegerCase{"9223372036854774784", 9223372036854774784},
                      IntegerCase{"1e-400", 0}));

TEST(ParseTruncatedInt64, RefusesNonFiniteValues) {
  // The double reader accepts these words, so the integer reader has to refuse them itself before
  // converting: casting an infinity or NaN to an integer is undefined in C++.
  for (const std::string text : {"inf", "-Inf", "infinity", "NaN"}) {
    const auto result = parseTruncatedInt64(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), "invalid integer \"" + text + "\": not a finite number");
  }
}

TEST(ParseTruncatedInt64, RefusesValuesOutsideTheSigned64BitRange) {
  // 2^63 is the first double above the range; 9223372036854775807 rounds to it.
  for (const std::string text : {"9223372036854775807", "9223372036854775808", "0x1p63", "1e19",
                                 "-9223372036854777856", "-1e19", "1e300"}) {
    // Doubles just beyond 2^63 in magnitude are 2048 apart, so -9223372036854777856, which is
    // -2^63 - 2048, is the first one below the range. 1e300 is a valid double and fails only at
    // this step.
    const auto result = parseTruncatedInt64(text);
    ASSERT_FALSE(result.has_value()) << text << " gave " << *result;
    EXPECT_EQ(result.error(),
              "invalid integer \"" + text + "\": outside the signed 64-bit range after truncation");
  }
}

TEST(ParseTruncatedInt64, PassesOnTheNumberReadersMessages) {
  EXPECT_EQ(parseTruncatedInt64("abc").error(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  // This value already fails as a double, so it gets the first reader's message, unlike 1e300 in
  // the test above.
  EXPECT_EQ(parseTruncatedInt64("1e400").error(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

}  // namespace
}  // namespace vantrel::cli
