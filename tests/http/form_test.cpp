/*
 * Pins down how request text becomes ordered name and value pairs, from query strings and form
 * bodies down to multipart parts and media types. Tables of cases drive one parameterized test
 * each and are compared with the exact result, so order and repeats count. FormValues is tested as
 * the place where the sources meet: method and media type decide whether the body is read, and the
 * sources stay apart until value() searches them in order. The limits on size, pairs and parts are
 * tested at the bound and one past it.
 */
#include "http/server/form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server/media_type.hpp"
#include "http/server/multipart.hpp"

namespace vantrel::http {
namespace {

using namespace std::string_literals;

struct QueryCase {
  std::string name;
  std::string text;
  Values expected;
};

// The table runs as Rule/QueryStringTest, so the plain TESTs below that use the bare suite name
// form a separate suite and do not share this fixture.
class QueryStringTest : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryStringTest, ReadsPieces) {
  EXPECT_EQ(parseQueryString(GetParam().text), GetParam().expected);
}

// Pieces are split at & and then at the first =, and decoding comes last. So in a=1;b=2&c=3 the
// piece with a raw semicolon is dropped whole and c stays, while q=%3B keeps its semicolon, and
// %3D=%26 gives the name = with the value &. A bad escape in a name or a value drops that pair and
// leaves its neighbours. The case names double as test names, so they must be unique and hold no
// blanks or dashes.
INSTANTIATE_TEST_SUITE_P(
    Rule, QueryStringTest,
    testing::Values(
        QueryCase{"Empty", "", {}}, QueryCase{"TwoPairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        QueryCase{"EmptyPiecesSkipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        QueryCase{"SemicolonPieceIgnored", "a=1;b=2&c=3", {{"c", "3"}}},
        QueryCase{"SemicolonInNameIgnored", "x;=1&y=2", {{"y", "2"}}},
        QueryCase{"EscapedSemicolonKept", "q=%3B", {{"q", ";"}}},
        QueryCase{"NoEquals", "flag", {{"flag", ""}}}, QueryCase{"EmptyName", "=x", {{"", "x"}}},
        QueryCase{"SplitAtFirstEquals", "a=1=2", {{"a", "1=2"}}},
        QueryCase{"PlusIsBlank", "a+b=c+d", {{"a b", "c d"}}},
        QueryCase{"PercentEscapes", "a=%41%4a%4A", {{"a", "AJJ"}}},
        QueryCase{"EscapedDelimiters", "%3D=%26", {{"=", "&"}}},
        QueryCase{"EscapedPlusStaysPlus", "a=%2B", {{"a", "+"}}},
        QueryCase{"NulByte", "a=%00", {{"a", "\0"s}}},
        QueryCase{"HighBytes", "a=%C3%A9", {{"a", "\xC3\xA9"}}},
        QueryCase{"BadEscapeInValue", "a=%zz&b=1", {{"b", "1"}}},
        QueryCase{"BadEscapeInName", "a%=1&b=2", {{"b", "2"}}},
        QueryCase{"TruncatedEscape", "a=%4&b=%", {}},
        QueryCase{"LonePercentAtEnd", "x=1&y=%", {{"x", "1"}}},
        QueryCase{"RepeatedNamesInOrder", "a=1&b=x&a=2", {{"a", "1"}, {"b", "x"}, {"a", "2"}}},
        QueryCase{"QuestionMarkIsText", "a=?b", {{"a", "?b"}}}),
    [](const auto& info) { return info.param.name; });

// What a value decodes to, a byte at a time; nothing for a bad escape.
std::optional<std::string> decodedByteByByte(std::string_view text) {
  // -1 marks a byte that is no hex digit, which keeps it apart from the digit 0.
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For %4a this is 4 * 16 + 10 = 74, the letter J.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      // One bad escape voids the whole text, whatever was decoded before it.
      return std::nullopt;
    }
  }
  return out;
}

// Values are decoded several bytes at a time: every escape, bad or good, at
// every place in and across those runs, must decode as byte by byte.
TEST(QueryStringTest, DecodesLikeByteByByteWhereverEscapesFall) {
  // The nine plain bytes make long runs, and x shifts what follows by one. % and %4 depend on
  // their successor: % before abcdefghi becomes the good escape %ab, while %4 before + stays bad.
  const std::vector<std::string> pieces = {"abcdefghi", "x", "+", "%41", "%2b", "%g1", "%", "%4"};
  std::vector<std::string> values = {""};
  for (int round = 0; round < 4; ++round) {
    // The size is taken before the loop because the loop appends to the same vector. Each round
    // multiplies the count by nine, from 1 to 9, 81, 729 and then 6561 values, some of them
    // repeated.
    const std::size_t had = values.size();
    for (std::size_t v = 0; v < had; ++v) {
      for (const auto& piece : pieces) values.push_back(values[v] + piece);
    }
  }
  for (const std::string& value : values) {
    const auto expected = decodedByteByByte(value);
    // A bad escape means no pair at all, which differs from a pair with an empty value.
    const Values wanted = expected ? Values{{"q", *expected}} : Values{};
    EXPECT_EQ(parseQueryString("q=" + value), wanted) << value;
  }
}

// This overload adds to out instead of replacing it, so earlier pairs stay, and stay first.
TEST(QueryStringTest, AppendsToExistingValues) {
  Values out{{"first", "1"}};
  parseQueryString("second=2", out);
  EXPECT_EQ(out, (Values{{"first", "1"}, {"second", "2"}}));
}

// The three expected lists are kept apart so that a pair credited to the wrong source fails, which
// a merged list would hide.
struct FormCase {
  std::string name;
  std::string method;
  std::string contentType;
  std::string body;
  std::string rawQuery;
  Values bodyFields;
  Values urlFields;
  Values multipartFields;
};

class FormValuesTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormValuesTest, TakesTheSources) {
  const FormCase& c = GetParam();
  const FormValues form = FormValues::parse(c.method, c.contentType, c.body, c.rawQuery);
  EXPECT_EQ(form.bodyFields(), c.bodyFields);
  EXPECT_EQ(form.urlFields(), c.urlFields);
  EXPECT_EQ(form.multipartFields(), c.multipartFields);
}

// The boundary mixes upper and lower case, so lowering parameter values along with the media type
// would lose the delimiters.
const std::string kMultipart =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"query\"\r\n"
    "\r\n"
    "up\r\n"
    "--XyZ--\r\n";

// A URL-encoded body counts for POST here, not for GET or PUT, whereas a multipart body is read on
// GET too. Broken parameters are treated differently: a charset without a value does no harm to a
// URL-encoded body, which needs just the type, while a multipart type with a bad or repeated
// parameter gives no fields, even if both boundaries are equal. The query is read whatever becomes
// of the body.
INSTANTIATE_TEST_SUITE_P(
    Rule, FormValuesTest,
    testing::Values(
        FormCase{"PostBodyAndQuery",
                 "POST",
                 "application/x-www-form-urlencoded",
                 "a=body",
                 "a=url",
                 {{"a", "body"}},
                 {{"a", "url"}},
                 {}},
        FormCase{"GetBodyIgnored",
                 "GET",
                 "application/x-www-form-urlencoded",
                 "a=body",
                 "a=url",
                 {},
                 {{"a", "url"}},
                 {}},
        FormCase{
            "PutBodyIgnored", "PUT", "application/x-www-form-urlencoded", "a=body", "", {}, {}, {}},
        FormCase{"MediaTypeCaseAndParameters",
                 "POST",
                 "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
                 "a=1",
                 "",
                 {{"a", "1"}},
                 {},
                 {}},
        FormCase{"MediaTypeBlanks",
                 "POST",
                 "  application/x-www-form-urlencoded  ;x=y",
                 "a=1",
                 "",
                 {{"a", "1"}},
                 {},
                 {}},
        FormCase{"MalformedParametersStillUrlEncoded",
                 "POST",
                 "application/x-www-form-urlencoded; charset",
                 "a=1",
                 "",
                 {{"a", "1"}},
                 {},
                 {}},
        FormCase{
            "OtherMediaType", "POST", "application/x-www-form-urlencoded-x", "a=1", "", {}, {}, {}},
        FormCase{"NoContentType", "POST", "", "a=1", "", {}, {}, {}},
        FormCase{"JsonBody", "POST", "application/json", "{\"a\":1}", "q=1", {}, {{"q", "1"}}, {}},
        FormCase{"BodyRuleAppliesToBody",
                 "POST",
                 "application/x-www-form-urlencoded",
                 "a=%zz&b=2;&c=3",
                 "",
                 {{"c", "3"}},
                 {},
                 {}},
        FormCase{"MultipartFieldsLast",
                 "POST",
                 "multipart/form-data; boundary=XyZ",
                 kMultipart,
                 "query=url",
                 {},
                 {{"query", "url"}},
                 {{"query", "up"}}},
        FormCase{"MultipartOnGetToo",
                 "GET",
                 "Multipart/Form-Data; boundary=\"XyZ\"",
                 kMultipart,
                 "",
                 {},
                 {},
                 {{"query", "up"}}},
        FormCase{
            "MultipartWithoutBoundary", "POST", "multipart/form-data", kMultipart, "", {}, {}, {}},
        FormCase{"MultipartWrongBoundary",
                 "POST",
                 "multipart/form-data; boundary=other",
                 kMultipart,
                 "q=1",
                 {},
                 {{"q", "1"}},
                 {}},
        FormCase{"MultipartBadParameters",
                 "POST",
                 "multipart/form-data; boundary=XyZ; x",
                 kMultipart,
                 "",
                 {},
                 {},
                 {}},
        FormCase{"MultipartDuplicateBoundary",
                 "POST",
                 "multipart/form-data; boundary=XyZ; boundary=XyZ",
                 kMultipart,
                 "",
                 {},
                 {},
                 {}}),
    [](const auto& info) { return info.param.name; });

TEST(FormValuesTest, BodyOfTenMebibytesIsRead) {
  std::string body = "a=" + std::string(kMaxFormBodyBytes - 2, 'x');
  // 2 bytes of a= and 10485758 of x make 10 * 1024 * 1024, so this also pins the constant to that
  // value.
  ASSERT_EQ(body.size(), 10485760u);
  const FormValues form =
      FormValues::parse("POST", "application/x-www-form-urlencoded", body, "q=1");
  ASSERT_EQ(form.bodyFields().size(), 1u);
  EXPECT_EQ(form.bodyFields()[0].second.size(), kMaxFormBodyBytes - 2);
  EXPECT_EQ(form.value("q"), "1");
}

// One byte more than the bound: the body is dropped as a whole, not cut to the bound, and has()
// sees none of it. The query is read all the same.
TEST(FormValuesTest, BodyOverTenMebibytesGivesNothingButTheQueryStays) {
  std::string body = "a=" + std::string(kMaxFormBodyBytes - 1, 'x');
  ASSERT_EQ(body.size(), 10485761u);
  const FormValues form =
      FormValues::parse("POST", "application/x-www-form-urlencoded", body, "q=1");
  EXPECT_TRUE(form.bodyFields().empty());
  EXPECT_FALSE(form.has("a"));
  EXPECT_EQ(form.value("q"), "1");
}

TEST(FormValuesTest, TooManyPairsGiveNothingButTheQueryStays) {
  std::string atLimit;
  // The empty piece after the last & is skipped and not counted, so this is exactly the limit of
  // pairs.
  for (std::size_t i = 0; i < kMaxQueryPairs; ++i) atLimit += "a&";
  const FormValues kept =
      FormValues::parse("POST", "application/x-www-form-urlencoded", atLimit, "q=1");
  EXPECT_EQ(kept.bodyFields().size(), kMaxQueryPairs);

  // A single pair over the limit drops all of them; keeping the first kMaxQueryPairs would hand
  // out a partial form.
  const std::string overLimit = atLimit + "query=up";
  const FormValues dropped =
      FormValues::parse("POST", "application/x-www-form-urlencoded", overLimit, "q=1");
  EXPECT_TRUE(dropped.bodyFields().empty());
  EXPECT_EQ(dropped.value("q"), "1");
}

// The search order is body, query, multipart, and within a source the first pair wins: x is
// from-url here although second and from-multipart are present too.
TEST(FormValuesTest, ValueIsTheFirstInSourceOrder) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nfrom-multipart\r\n"
      "--b\r\nContent-Disposition: form-data; name=only\r\n\r\nm\r\n--b--\r\n";
  FormValues form = FormValues::parse("GET", "multipart/form-data; boundary=b", multipart,
                                      "x=from-url&x=second&empty=");
  EXPECT_EQ(form.value("x"), "from-url");
  EXPECT_EQ(form.value("only"), "m");
  // value() gives an empty string for an empty and for a missing field, so has() is the way to
  // tell them apart.
  EXPECT_TRUE(form.has("empty"));
  EXPECT_EQ(form.value("empty"), "");
  EXPECT_FALSE(form.has("missing"));
  EXPECT_EQ(form.value("missing"), "");

  form = FormValues::parse("POST", "application/x-www-form-urlencoded", "x=from-body", "x=url");
  EXPECT_EQ(form.value("x"), "from-body");
}

// No value in expected means the body is refused as a whole; an empty Values means it was well
// formed but held no usable field.
struct MultipartCase {
  std::string name;
  std::string boundary;
  std::string body;
  std::optional<Values> expected;
};

class MultipartTest : public testing::TestWithParam<MultipartCase> {};

TEST_P(MultipartTest, ReadsNonFileFields) {
  EXPECT_EQ(parseMultipartFields(GetParam().body, GetParam().boundary), GetParam().expected);
}

// The line break after content belongs to the delimiter that follows, so it is not part of the
// value: field("a", "1") reads back as 1. A part is incomplete without another part or kEnd after
// it.
std::string part(std::string_view head, std::string_view content) {
  return "--B\r\n" + std::string(head) + "\r\n\r\n" + std::string(content) + "\r\n";
}

std::string field(std::string_view name, std::string_view content) {
  return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"", content);
}

const std::string kEnd = "--B--\r\n";

// A part that is merely unusable, being a file, nameless or without a readable form-data
// disposition, is skipped and its neighbours are kept. Broken framing or a broken header line
// refuses the whole body, even fields already complete, as in MissingFinalDelimiter. In the
// QuotedPrintable case =20 becomes a blank, = before a line break joins the lines, =3D=3d becomes
// == and the trailing blanks go, giving sum(rate(x[5m])) by (job) == 1. --Bx inside content is
// text, but --B followed by a blank and junk is an error.
INSTANTIATE_TEST_SUITE_P(
    Framing, MultipartTest,
    testing::Values(
        MultipartCase{"TwoFields", "B", field("a", "1") + field("b", "two words") + kEnd,
                      Values{{"a", "1"}, {"b", "two words"}}},
        MultipartCase{"NoParts", "B", kEnd, Values{}},
        MultipartCase{"RepeatedName", "B", field("a", "1") + field("a", "2") + kEnd,
                      Values{{"a", "1"}, {"a", "2"}}},
        MultipartCase{"EmptyContent", "B", field("a", "") + kEnd, Values{{"a", ""}}},
        MultipartCase{"ContentWithLineBreaks", "B", field("a", "x\r\ny\n\r\nz") + kEnd,
                      Values{{"a", "x\r\ny\n\r\nz"}}},
        MultipartCase{"BoundaryLookalikeInContent", "B", field("a", "x\r\n--Bx\r\n--B-y") + kEnd,
                      Values{{"a", "x\r\n--Bx\r\n--B-y"}}},
        MultipartCase{"PreambleAndEpilogue", "B",
                      "preamble line\r\nmore\r\n" + field("a", "1") + kEnd + "epilogue\r\n",
                      Values{{"a", "1"}}},
        MultipartCase{"LineFeedOnly", "B",
                      "--B\nContent-Disposition: form-data; name=a\n\n1\n--B--\n",
                      Values{{"a", "1"}}},
        MultipartCase{"BlanksAfterDelimiters", "B",
                      "--B  \r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B-- \t\r\n",
                      Values{{"a", "1"}}},
        MultipartCase{"FinalDelimiterWithoutLineBreak", "B", field("a", "1") + "--B--",
                      Values{{"a", "1"}}},
        MultipartCase{"FilePartSkipped", "B",
                      part("Content-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
                           "Content-Type: text/plain",
                           "file content") +
                          field("a", "1") + kEnd,
                      Values{{"a", "1"}}},
        MultipartCase{
            "ExtendedFileNameSkipped", "B",
            part("Content-Disposition: form-data; name=f; filename*=UTF-8''x.txt", "c") + kEnd,
            Values{}},
        MultipartCase{"EmptyFileNameIsAField", "B",
                      part("Content-Disposition: form-data; name=f; filename=\"\"", "v") + kEnd,
                      Values{{"f", "v"}}},
        MultipartCase{"NamelessPartSkipped", "B",
                      part("Content-Disposition: form-data", "x") + field("a", "1") + kEnd,
                      Values{{"a", "1"}}},
        MultipartCase{"EmptyNameSkipped", "B", field("", "x") + kEnd, Values{}},
        MultipartCase{"OtherDispositionSkipped", "B",
                      part("Content-Disposition: attachment; name=a", "x") + kEnd, Values{}},
        MultipartCase{
            "UnreadableDispositionSkipped", "B",
            part("Content-Disposition: form-data; name=a; =", "x") + field("b", "2") + kEnd,
            Values{{"b", "2"}}},
        MultipartCase{"NoDispositionSkipped", "B", part("Content-Type: text/plain", "x") + kEnd,
                      Values{}},
        MultipartCase{"HeaderNamesAnyCase", "B",
                      part("content-DISPOSITION: Form-Data; NAME=a", "1") + kEnd,
                      Values{{"a", "1"}}},
        MultipartCase{"ContinuedHeaderLine", "B",
                      part("Content-Disposition: form-data;\r\n name=a", "1") + kEnd,
                      Values{{"a", "1"}}},
        MultipartCase{"QuotedPrintable", "B",
                      part("Content-Disposition: form-data; name=a\r\n"
                           "Content-Transfer-Encoding: Quoted-Printable",
                           "sum(rate(x[5m]))=20by=\r\n (job) =3D=3d 1  ") +
                          kEnd,
                      Values{{"a", "sum(rate(x[5m])) by (job) == 1"}}},
        MultipartCase{"QuotedPrintableLiteralEquals", "B",
                      part("Content-Disposition: form-data; name=a\r\n"
                           "Content-Transfer-Encoding: quoted-printable",
                           "a=b") +
                          kEnd,
                      Values{{"a", "a=b"}}},
        MultipartCase{"QuotedPrintableBadByte", "B",
                      part("Content-Disposition: form-data; name=a\r\n"
                           "Content-Transfer-Encoding: quoted-printable",
                           std::string("a\x01", 2)) +
                          kEnd,
                      std::nullopt},
        MultipartCase{"MissingFinalDelimiter", "B", field("a", "1"), std::nullopt},
        MultipartCase{"TruncatedPart", "B",
                      "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1", std::nullopt},
        MultipartCase{"TruncatedHead", "B", "--B\r\nContent-Disposition: form-data; name=a\r\n",
                      std::nullopt},
        MultipartCase{"HeaderWithoutColon", "B", part("Content-Disposition form-data", "1") + kEnd,
                      std::nullopt},
        MultipartCase{"HeadStartsWithBlank", "B",
                      part(" Content-Disposition: form-data; name=a", "1") + kEnd, std::nullopt},
        MultipartCase{"TextAfterADelimiterBelongsToContent", "B",
                      field("a", "1") + "text\r\n" + field("b", "2") + kEnd,
                      Values{{"a", "1\r\ntext"}, {"b", "2"}}},
        MultipartCase{"JunkOnDelimiterLine", "B", field("a", "1") + "--B junk\r\n" + kEnd,
                      std::nullopt},
        MultipartCase{"NoDelimiterAtAll", "B", "just text\r\n", std::nullopt},
        MultipartCase{"EmptyBody", "B", "", std::nullopt},
        MultipartCase{"EmptyBoundary", "", "--\r\n\r\n--\r\n----\r\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(MultipartTest, TooManyPartsGiveNothing) {
  std::string body;
  for (std::size_t i = 0; i < kMaxMultipartParts; ++i) body += field("a", "1");
  EXPECT_EQ(parseMultipartFields(body + kEnd, "B")->size(), kMaxMultipartParts);
  // Parts are counted, not distinct names, and one past the limit refuses the body instead of
  // cutting the list.
  EXPECT_EQ(parseMultipartFields(body + field("a", "1") + kEnd, "B"), std::nullopt);
}

// type has no value where parsing has to fail; parameters is not looked at then.
struct MediaTypeCase {
  std::string name;
  std::string value;
  std::optional<std::string> type;
  std::vector<std::pair<std::string, std::string>> parameters;
};

class MediaTypeTest : public testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, Parses) {
  const auto parsed = parseMediaType(GetParam().value);
  ASSERT_EQ(parsed.has_value(), GetParam().type.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->type, *GetParam().type);
  EXPECT_EQ(parsed->parameters, GetParam().parameters);
}

// In the Quoted case a backslash before a quote is removed but one before o stays, so the value is
// q "u" \o. Parameter names are compared without regard to case, which makes x and X duplicates,
// while values keep their case. A trailing semicolon is accepted, but text left after a value,
// such as y in x=1 y, makes the whole parse fail.
INSTANTIATE_TEST_SUITE_P(
    Values, MediaTypeTest,
    testing::Values(
        MediaTypeCase{"Plain", "text/plain", "text/plain", {}},
        MediaTypeCase{"Lowered",
                      "Multipart/Form-Data; Boundary=AbC",
                      "multipart/form-data",
                      {{"boundary", "AbC"}}},
        MediaTypeCase{"Quoted", "a/b; x=\"q \\\"u\\\" \\o\"", "a/b", {{"x", "q \"u\" \\o"}}},
        MediaTypeCase{"Blanks", " a/b ;  x = 1 ; y=2 ;", "a/b", {{"x", "1"}, {"y", "2"}}},
        MediaTypeCase{"Disposition", "form-data; name=a", "form-data", {{"name", "a"}}},
        MediaTypeCase{"EmptyQuoted", "a/b; x=\"\"", "a/b", {{"x", ""}}},
        MediaTypeCase{"NoType", "; x=1", std::nullopt, {}},
        MediaTypeCase{"TwoSlashes", "a/b/c", std::nullopt, {}},
        MediaTypeCase{"MissingValue", "a/b; x=", std::nullopt, {}},
        MediaTypeCase{"MissingEquals", "a/b; x", std::nullopt, {}},
        MediaTypeCase{"UnclosedQuote", "a/b; x=\"abc", std::nullopt, {}},
        MediaTypeCase{"Duplicate", "a/b; x=1; X=2", std::nullopt, {}},
        MediaTypeCase{"JunkAfterValue", "a/b; x=1 y", std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

// mediaTypeOf is not put off by malformed parameters: a/b; x gives a/b here, though parseMediaType
// refuses the same text above. With no type to find it gives an empty string.
TEST(MediaTypeTest, TypeAloneNeverFails) {
  EXPECT_EQ(mediaTypeOf(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(mediaTypeOf(""), "");
  EXPECT_EQ(mediaTypeOf("a/b; x"), "a/b");
}

}  // namespace
}  // namespace vantrel::http
