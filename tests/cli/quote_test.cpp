/*
 * Checks, from a table of texts and expected results, how quote puts a text in double quotes and
 * escapes what should not stand there as it is.
 */
#include "cli/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::cli {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, Escapes) { EXPECT_EQ(quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Quote,
    ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"/etc/args", "\"/etc/args\""},
                      QuoteCase{"a\"b", "\"a\\\"b\""}, QuoteCase{"a\\b", "\"a\\\\b\""},
                      QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                      QuoteCase{std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
                      QuoteCase{"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
                      QuoteCase{"\xff", "\"\\xff\""}, QuoteCase{"\xc3", "\"\\xc3\""},
                      QuoteCase{"\xc0\xaf", "\"\\xc0\\xaf\""},
                      QuoteCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
                      QuoteCase{"\xc2\x85", "\"\\u0085\""},
                      QuoteCase{"a\xe2\x80\xa8z", "\"a\\u2028z\""},
                      QuoteCase{"\xef\xbb\xbf", "\"\\ufeff\""},
                      QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}));

}  // namespace
}  // namespace vantrel::cli
