#include "cmd/vantrel/auth/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::system_clock;

// A Keystone answer around the given "token" members.
std::string keystone(const std::string& tokenMembers) {
  // The members are pasted in unchecked and followed by the two closing braces, so a case can
  // place malformed JSON inside the token. Passing "project": null gives {"token": {"project":
  // null}}.
  return R"({"token": {)" + tokenMembers + "}}";
}

// Has neither outer braces nor a trailing comma, so further members are appended with a leading ",
// ". Its name and domain meet the administrator rule but it brings no roles: alone it yields p1
// without administrator, and adding a suitable "roles" member is enough to change that.
const std::string kAdminProject =
    R"("project": {"domain": {"id": "default", "name": "Default"}, "id": "p1", "name": "admin"})";

struct TokenCase {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters, digits or underscores, as GoogleTest requires of generated names.
  const char* name;
  // Reaches the decoder unchanged, wrapper included, which lets a row damage the outer JSON as
  // well as the members of the token.
  std::string body;
  // std::nullopt means that no project id may be reported. An empty id in the body also ends up
  // there, so no row expects an empty string.
  std::optional<std::string> project;
  bool admin;
  // GoogleTest finds this by argument-dependent lookup and prints the case name on failure;
  // without it the parameter would be shown as a dump of its bytes.
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenDecoding : public testing::TestWithParam<TokenCase> {};

// Runs once per row of the table below; both answers are checked with EXPECT so that a wrong
// project does not hide a wrong administrator flag.
TEST_P(TokenDecoding, GivesProjectAndAdministrator) {
  // The whole body has to parse, including parts whose content is ignored: a bad "catalog" list, a
  // trailing " {}" or a leading byte order mark empties the result. A well-formed value of the
  // wrong type costs just that value, so "roles": 5 still lets the project id after it through.
  const Token token = decodeToken(GetParam().body);
  // Asking through the base reference tests the answers a holder of a Scope gets, without
  // depending on how Token stores its fields.
  const Scope& scope = token;
  // Text is taken as it stands, so " p1 " keeps its blanks. The number 7, null and "" all come out
  // as no project when no earlier id was given.
  EXPECT_EQ(scope.GetProjectId(), GetParam().project);
  // Three things must hold together: project name "admin", project domain id "default", and at
  // least one role named "admin" or "viewer". With roles member and viewer the second one decides;
  // with the domain written "Default" the answer is false although name and role match.
  EXPECT_EQ(scope.IsAdmin(), GetParam().admin);
}

// A repeated "roles" list is decoded into the elements already there. After [{"name": "admin"}], a
// later [{"id": "x"}] leaves the name in place, so the token still counts as administrator; after
// member and admin, a later [{}] cuts the list to its first element, member, and the answer is
// false. Some literals are split in two, as in "p\xFF" "1", because a hex escape swallows every
// hex digit that follows: joined, it would read as \xFF1. Keep the split when editing these rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenDecoding,
    testing::Values(
        // The administrator rule and its case-sensitive comparisons.
        TokenCase{
            "AdminProjectWithViewer",
            keystone(kAdminProject + R"(, "roles": [{"name": "member"}, {"name": "viewer"}])"),
            "p1", true},
        TokenCase{"AdminProjectWithAdmin",
                  keystone(kAdminProject + R"(, "roles": [{"name": "admin"}])"), "p1", true},
        TokenCase{"ProjectNameCapitalised",
                  keystone(R"("project": {"domain": {"id": "default"}, "id": "p1", "name": "Admin"},
                              "roles": [{"name": "admin"}])"),
                  "p1", false},
        TokenCase{"DomainCapitalised",
                  keystone(R"("project": {"domain": {"id": "Default"}, "id": "p1", "name": "admin"},
                              "roles": [{"name": "admin"}])"),
                  "p1", false},
        TokenCase{"OnlyMember", keystone(kAdminProject + R"(, "roles": [{"name": "member"}])"),
                  "p1", false},
        TokenCase{"RoleNameCapitalised",
                  keystone(kAdminProject + R"(, "roles": [{"name": "Admin"}])"), "p1", false},
        TokenCase{"AdminRoleOnOtherProject",
                  keystone(R"("project": {"domain": {"id": "default"}, "id": "d1", "name": "demo"},
                              "roles": [{"name": "admin"}])"),
                  "d1", false},
        TokenCase{"NoRoles", keystone(kAdminProject), "p1", false},
        TokenCase{
            "NoDomain",
            keystone(R"("project": {"id": "p1", "name": "admin"}, "roles": [{"name": "admin"}])"),
            "p1", false},
        TokenCase{"ProjectIdWithBlanksKept", keystone(R"("project": {"id": " p1 "})"), " p1 ",
                  false},

        // Project ids.
        TokenCase{"Unscoped",
                  keystone(R"("methods": ["password"], "user": {"id": "u"}, "audit_ids": ["a"],
                              "expires_at": "2024-01-01T01:00:00.000000Z")"),
                  std::nullopt, false},
        TokenCase{"EmptyProjectId", keystone(R"("project": {"id": "", "name": "admin"})"),
                  std::nullopt, false},
        TokenCase{"ProjectIdNumber", keystone(R"("project": {"id": 7})"), std::nullopt, false},
        TokenCase{"ProjectNotAnObject", keystone(R"("project": "p1")"), std::nullopt, false},
        TokenCase{"ProjectIdNull", keystone(R"("project": {"id": null})"), std::nullopt, false},

        // Member names: exact first, then without regard to case.
        TokenCase{
            "KeysInCapitals",
            R"({"TOKEN": {"Project": {"Domain": {"ID": "default"}, "Id": "p1", "NAME": "admin"},
                                "Roles": [{"Name": "viewer"}]}})",
            "p1", true},
        TokenCase{"KelvinSignFoldsToK",
                  "{\"to\xE2\x84\xAA"
                  "en\": {\"project\": {\"id\": \"p1\"}}}",
                  "p1", false},
        TokenCase{"OtherNonAsciiDoesNotFold", "{\"tok\xC3\xA9n\": {\"project\": {\"id\": \"p1\"}}}",
                  std::nullopt, false},
        TokenCase{"KeyWithSuffixDoesNotMatch", keystone(R"("project_": {"id": "p1"})"),
                  std::nullopt, false},
        TokenCase{"EscapedKeyMatches", R"({"\u0074oken": {"project": {"\u0069d": "p1"}}})", "p1",
                  false},

        // Escapes are resolved before comparing.
        TokenCase{"EscapedValues",
                  keystone(R"("project": {"domain": {"id": "def\u0061ult"}, "id": "p\u00e91",
                              "name": "\u0061dmin"}, "roles": [{"name": "vi\u0065wer"}])"),
                  "p\xC3\xA9"
                  "1",
                  true},
        TokenCase{"SurrogatePair", keystone(R"("project": {"id": "\ud83d\ude00"})"),
                  "\xF0\x9F\x98\x80", false},
        TokenCase{"LoneHighSurrogate", keystone(R"("project": {"id": "p\ud800"})"), "p\xEF\xBF\xBD",
                  false},
        TokenCase{"LoneLowSurrogate", keystone(R"("project": {"id": "\uDC00x"})"), "\xEF\xBF\xBDx",
                  false},
        TokenCase{"HighSurrogateThenOtherEscape", keystone(R"("project": {"id": "\ud800\u0041"})"),
                  "\xEF\xBF\xBD"
                  "A",
                  false},
        TokenCase{"HighSurrogateThenPair", keystone(R"("project": {"id": "\ud800\ud83d\ude00"})"),
                  "\xEF\xBF\xBD\xF0\x9F\x98\x80", false},
        TokenCase{"EscapedBackslashBeforeU", keystone(R"("project": {"id": "a\\ud800"})"),
                  "a\\ud800", false},
        TokenCase{"LoneSurrogateInIgnoredMember",
                  keystone(kAdminProject + R"(, "user": {"name": "\udfff"})"), "p1", false},
        TokenCase{"InvalidUtf8Replaced",
                  keystone("\"project\": {\"id\": \"p\xFF"
                           "1\"}"),
                  "p\xEF\xBF\xBD"
                  "1",
                  false},

        // Wrong types are skipped, the rest still counts.
        TokenCase{"RolesNotAList", keystone(kAdminProject + R"(, "roles": {"name": "admin"})"),
                  "p1", false},
        TokenCase{"RoleNotAnObject",
                  keystone(kAdminProject + R"(, "roles": ["admin", 1, null, {"name": "viewer"}])"),
                  "p1", true},
        TokenCase{"RoleNameNotText",
                  keystone(kAdminProject + R"(, "roles": [{"name": ["admin"]}])"), "p1", false},
        TokenCase{"TokenNotAnObject", R"({"token": ["project"]})", std::nullopt, false},
        TokenCase{"WrongTypeBeforeGoodMember",
                  keystone(R"("roles": 5, "project": {"id": true, "name": 1, "id": "p1"})"), "p1",
                  false},

        // Duplicate members: the later one wins, decoded over the earlier.
        TokenCase{"LaterIdWins", keystone(R"("project": {"id": "p1", "id": "p2"})"), "p2", false},
        TokenCase{"LaterWrongTypeSkipped", keystone(R"("project": {"id": "p1", "id": 5})"), "p1",
                  false},
        TokenCase{"NullLeavesTextUnchanged", keystone(R"("project": {"id": "p1", "id": null})"),
                  "p1", false},
        TokenCase{"NullLeavesRecordUnchanged", keystone(kAdminProject + R"(, "project": null)"),
                  "p1", false},
        TokenCase{"DuplicateRecordsMerge", keystone(R"("project": {"id": "p1"},
                              "project": {"name": "admin", "domain": {"id": "default"}},
                              "roles": [{"name": "admin"}])"),
                  "p1", true},
        TokenCase{"DifferentlyCasedDuplicatesInOrder",
                  keystone(R"("project": {"id": "p1", "ID": "p2", "Id": "p3"})"), "p3", false},
        TokenCase{"LaterRolesReplace",
                  keystone(kAdminProject + R"(, "roles": [{"name": "admin"}], "roles": [])"), "p1",
                  false},
        TokenCase{"NullRolesEmptiesTheList",
                  keystone(kAdminProject + R"(, "roles": [{"name": "admin"}], "roles": null)"),
                  "p1", false},
        TokenCase{
            "LaterRolesDecodedOverEarlier",
            keystone(kAdminProject + R"(, "roles": [{"name": "admin"}], "roles": [{"id": "x"}])"),
            "p1", true},
        TokenCase{"ShorterLaterRolesDropTheRest",
                  keystone(kAdminProject +
                           R"(, "roles": [{"name": "member"}, {"name": "admin"}], "roles": [{}])"),
                  "p1", false},

        // Only one well-formed JSON value counts.
        TokenCase{"BlanksAround", " \t\r\n" + keystone(kAdminProject) + " \n", "p1", false},
        TokenCase{"Empty", "", std::nullopt, false},
        TokenCase{"OnlyBlanks", "  \n", std::nullopt, false},
        TokenCase{"NotJson", "project p1", std::nullopt, false},
        TokenCase{"Array", "[" + keystone(kAdminProject) + "]", std::nullopt, false},
        TokenCase{"Null", "null", std::nullopt, false},
        TokenCase{"CutShort", keystone(kAdminProject).substr(0, 40), std::nullopt, false},
        TokenCase{"TrailingText", keystone(kAdminProject) + " x", std::nullopt, false},
        TokenCase{"SecondValue", keystone(kAdminProject) + " {}", std::nullopt, false},
        TokenCase{"TrailingComma", keystone(kAdminProject + ","), std::nullopt, false},
        TokenCase{"Comment", keystone(kAdminProject) + " // note", std::nullopt, false},
        TokenCase{"SyntaxErrorInIgnoredMember", keystone(kAdminProject + R"(, "catalog": [1 2])"),
                  std::nullopt, false},
        TokenCase{"SingleQuotes", "{'token': {'project': {'id': 'p1'}}}", std::nullopt, false},
        TokenCase{"ControlCharacterInText", keystone("\"project\": {\"id\": \"p\x01\"}"),
                  std::nullopt, false},
        TokenCase{"ByteOrderMark", "\xEF\xBB\xBF" + keystone(kAdminProject), std::nullopt, false},

        // Whatever else the answer holds, at any depth, is ignored.
        TokenCase{"RealisticAnswer",
                  R"({"token": {"methods": ["password"],
                      "user": {"domain": {"id": "default", "name": "Default"}, "id": "u1",
                               "name": "admin", "password_expires_at": null},
                      "audit_ids": ["x"], "expires_at": "2024-01-01T01:00:00.000000Z",
                      "issued_at": "2024-01-01T00:00:00.000000Z",
                      "project": {"domain": {"id": "default", "name": "Default"},
                                  "id": "0123456789abcdef0123456789abcdef", "name": "admin"},
                      "is_domain": false,
                      "roles": [{"id": "r1", "name": "reader"}, {"id": "r2", "name": "member"},
                                {"id": "r3", "name": "admin"}],
                      "catalog": [{"endpoints": [{"url": "https://k", "interface": "public",
                                                  "region": "R", "id": "e"}],
                                   "id": "c", "type": "identity", "name": "keystone"}]}})",
                  "0123456789abcdef0123456789abcdef", true},
        TokenCase{
            "BigNumbersElsewhere",
            keystone(kAdminProject + R"(, "n": [1e308, -1e-400, 123456789012345678901234567890])"),
            "p1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may reuse the fixture's name here because the parameterised tests are registered
// under "Cases/TokenDecoding", a different suite name.
TEST(TokenDecoding, DeepNestingInIgnoredMembers) {
  auto nested = [](int depth) {
    // Opens and closes the same number of lists, so the text is valid JSON at any depth: nested(2)
    // appends "deep": [[]]. Whatever goes wrong is therefore due to depth and not to syntax.
    return keystone(kAdminProject + R"(, "deep": )" + std::string(depth, '[') +
                    std::string(depth, ']'));
  };
  // The nested member is ignored but still has to be parsed. At 5000 levels that must succeed and
  // leave the project intact, so a limit in the decoder has to lie above this depth and below the
  // 20000 tried next.
  EXPECT_EQ(decodeToken(nested(5000)).GetProjectId(), "p1");
  // A body nested beyond any sensible depth is not accepted.
  EXPECT_EQ(decodeToken(nested(20000)).GetProjectId(), std::nullopt);
}

// Guards against partial results: the members ahead of the error are good and would make an
// administrator token if they were kept.
TEST(TokenDecoding, MalformedBodyLeavesEveryFieldEmpty) {
  // The token object is complete before the stray "x", so a decoder that fills its result while
  // reading has to discard it once the end turns out to be wrong.
  const Token token =
      decodeToken(keystone(kAdminProject + R"(, "roles": [{"name": "admin"}])") + "x");
  // The fields are read directly because GetProjectId reports an empty id as std::nullopt, and
  // IsAdmin would be false as soon as one of its conditions failed; either could hide leftovers in
  // the other fields.
  EXPECT_EQ(token.Project.Id, "");
  EXPECT_EQ(token.Project.Name, "");
  EXPECT_EQ(token.Project.Domain.Id, "");
  EXPECT_TRUE(token.Roles.empty());
  EXPECT_EQ(token.ExpiresAt, std::nullopt);
}

TEST(TokenDecoding, ValidatedTokenHoldsTheToken) {
  // Takes the same kind of body as decodeToken, but the result keeps the outer level, so the
  // fields are reached through its Token member.
  const ValidatedToken validated = decodeValidatedToken(
      keystone(kAdminProject + R"(, "roles": [{"name": "a"}, {"name": "b"}])"));
  EXPECT_EQ(validated.Token.Project.Id, "p1");
  EXPECT_EQ(validated.Token.Project.Name, "admin");
  EXPECT_EQ(validated.Token.Project.Domain.Id, "default");
  // ASSERT rather than EXPECT, since indexing a shorter list below would be undefined behaviour.
  ASSERT_EQ(validated.Token.Roles.size(), 2u);
  // Distinct names show that the roles keep the order of the document.
  EXPECT_EQ(validated.Token.Roles[0].Name, "a");
  EXPECT_EQ(validated.Token.Roles[1].Name, "b");
}

// ---------------------------------------------------------------------------

struct ExpiryCase {
  const char* name;
  // Spliced in after kAdminProject and ", ", so it must be one or more complete members without a
  // leading comma. Two rows use this to give "expires_at" twice.
  std::string member;  // the "expires_at" member, or another text
  // std::nullopt stands for a token without a usable expiry, which covers a missing member as well
  // as one that cannot be read.
  std::optional<system_clock::time_point> expected;
  friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
};

// Builds a time from Unix seconds plus a fraction: at(kOneAm, 250'000'000) is a quarter of a
// second past one o'clock.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  // The sum is counted in nanoseconds, while the tick of system_clock differs between standard
  // libraries. The explicit cast is needed where that tick is coarser, and there it truncates
  // towards zero.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

constexpr std::int64_t kOneAm = 1704070800;  // 2024-01-01T01:00:00Z
// The upper clamp, 2200-01-01T00:00:00Z: 84006 days of 86400 seconds. It still fits a signed
// 64-bit count of nanoseconds, about 7.26e18 against a limit of about 9.22e18, whereas the year
// 9999 would overflow it.
constexpr std::int64_t kYear2200 = 7258118400;

class TokenExpiry : public testing::TestWithParam<ExpiryCase> {};

// Checks the expiry and, beside it, that an unreadable expiry does not spoil the project.
TEST_P(TokenExpiry, ReadsExpiresAt) {
  // The member always follows a valid project, so the body as a whole is well-formed and the
  // expiry text alone decides the outcome.
  const Token token = decodeToken(keystone(kAdminProject + ", " + GetParam().member));
  // Compares optionals, so a missing expiry and an expiry at the epoch stay different:
  // "1900-01-01T00:00:00Z" must give at(0), not std::nullopt.
  EXPECT_EQ(token.ExpiresAt, GetParam().expected);
  EXPECT_EQ(token.GetProjectId(), "p1");  // the rest of the document still counts
}

// Offsets are subtracted to reach UTC: 02:30 at +01:30 is 01:00, and 23:00 on 31 December at
// -02:00 is 01:00 the next day. Digits past the ninth are cut, not rounded, so .1234567899 gives
// 123456789 nanoseconds. A date that parses but lies outside the range from the epoch to kYear2200
// is moved to the nearer end, while one that does not parse, such as 29 February 2023 or a time
// without a zone, leaves no expiry.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenExpiry,
    testing::Values(
        ExpiryCase{"KeystoneForm", R"("expires_at": "2024-01-01T01:00:00.000000Z")", at(kOneAm)},
        ExpiryCase{"WholeSeconds", R"("expires_at": "2024-01-01T01:00:00Z")", at(kOneAm)},
        ExpiryCase{"Fraction", R"("expires_at": "2024-01-01T01:00:00.25Z")",
                   at(kOneAm, 250'000'000)},
        ExpiryCase{"Nanoseconds", R"("expires_at": "2024-01-01T01:00:00.123456789Z")",
                   at(kOneAm, 123'456'789)},
        ExpiryCase{"BeyondNanosecondsTruncated",
                   R"("expires_at": "2024-01-01T01:00:00.1234567899Z")", at(kOneAm, 123'456'789)},
        ExpiryCase{"LowerCaseLetters", R"("expires_at": "2024-01-01t01:00:00z")", at(kOneAm)},
        ExpiryCase{"EastOffset", R"("expires_at": "2024-01-01T02:30:00+01:30")", at(kOneAm)},
        ExpiryCase{"WestOffset", R"("expires_at": "2023-12-31T23:00:00-02:00")", at(kOneAm)},
        ExpiryCase{"LeapDay", R"("expires_at": "2024-02-29T00:00:00Z")", at(1709164800)},
        ExpiryCase{"KeyInCapitals", R"("EXPIRES_AT": "2024-01-01T01:00:00Z")", at(kOneAm)},
        ExpiryCase{"LaterWins",
                   R"("expires_at": "2030-01-01T00:00:00Z", "expires_at": "2024-01-01T01:00:00Z")",
                   at(kOneAm)},
        ExpiryCase{"NullLeavesItUnchanged",
                   R"("expires_at": "2024-01-01T01:00:00Z", "expires_at": null)", at(kOneAm)},
        ExpiryCase{"FarFutureClamped", R"("expires_at": "9999-12-31T23:59:59Z")", at(kYear2200)},
        ExpiryCase{"LongPastClamped", R"("expires_at": "1900-01-01T00:00:00Z")", at(0)},
        ExpiryCase{"Missing", R"("issued_at": "2024-01-01T01:00:00Z")", std::nullopt},
        ExpiryCase{"Empty", R"("expires_at": "")", std::nullopt},
        ExpiryCase{"Number", R"("expires_at": 1704070800)", std::nullopt},
        ExpiryCase{"Null", R"("expires_at": null)", std::nullopt},
        ExpiryCase{"NotADate", R"("expires_at": "tomorrow")", std::nullopt},
        ExpiryCase{"NoZone", R"("expires_at": "2024-01-01T01:00:00")", std::nullopt},
        ExpiryCase{"SpaceForT", R"("expires_at": "2024-01-01 01:00:00Z")", std::nullopt},
        ExpiryCase{"EmptyFraction", R"("expires_at": "2024-01-01T01:00:00.Z")", std::nullopt},
        ExpiryCase{"NoSuchDay", R"("expires_at": "2023-02-29T00:00:00Z")", std::nullopt},
        ExpiryCase{"Hour24", R"("expires_at": "2024-01-01T24:00:00Z")", std::nullopt},
        ExpiryCase{"Second60", R"("expires_at": "2024-01-01T00:00:60Z")", std::nullopt},
        ExpiryCase{"ShortYear", R"("expires_at": "24-01-01T01:00:00Z")", std::nullopt},
        ExpiryCase{"TrailingText", R"("expires_at": "2024-01-01T01:00:00Zx")", std::nullopt},
        ExpiryCase{"BadOffset", R"("expires_at": "2024-01-01T01:00:00+1:00")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct SessionCase {
  const char* name;
  // Session members sit at the top level, without the "token" wrapper, so the rows spell out the
  // whole body instead of calling keystone.
  std::string body;
  std::optional<std::string> project;
  // Independent of the project: a row can expect an administrator and no project id at the same
  // time, as ProjectMissing does.
  bool admin;
  friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

// A separate fixture is needed because the parameter type differs from that of the token tables.
class SessionDecoding : public testing::TestWithParam<SessionCase> {};

TEST_P(SessionDecoding, GivesProjectAndAdministrator) {
  // As with tokens, nothing found before an error survives: the CutShort body names p1 and a
  // superuser, yet both answers must come out empty because the closing brace is missing.
  const Session session = decodeSession(GetParam().body);
  const Scope& scope = session;
  EXPECT_EQ(scope.GetProjectId(), GetParam().project);
  // A superuser passes whatever the domain or roles. Otherwise a role whose "id" is "admin" or
  // "viewer" is needed, and the domain must be absent or exactly "default". Unlike for tokens, the
  // role's "name" does not count and no project name is involved.
  EXPECT_EQ(scope.IsAdmin(), GetParam().admin);
}

// Null and a wrong type act differently on these members. A null "domain_id" makes the domain
// absent, even after "other", so an admin role is enough again. A number there counts as an empty
// domain, which is not "default" and refuses the role, but after an earlier "default" it changes
// nothing. For "is_superuser", null keeps the earlier true, and the text "true" or the number 1
// does not set it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionDecoding,
    testing::Values(
        // Administrators by role, with the domain rule.
        SessionCase{"AdminRoleNoDomain", R"({"project_id": "p1", "roles": [{"id": "admin"}]})",
                    "p1", true},
        SessionCase{"ViewerRole",
                    R"({"project_id": "p1", "roles": [{"id": "r"}, {"id": "viewer"}]})", "p1",
                    true},
        SessionCase{"DomainNull",
                    R"({"project_id": "p1", "domain_id": null, "roles": [{"id": "admin"}]})", "p1",
                    true},
        SessionCase{"DomainDefault",
                    R"({"project_id": "p1", "domain_id": "default", "roles": [{"id": "admin"}]})",
                    "p1", true},
        SessionCase{"RolesKeyCapitalised", R"({"project_id": "p1", "Roles": [{"id": "admin"}]})",
                    "p1", true},
        SessionCase{"RolesKeyUpperCase", R"({"project_id": "p1", "ROLES": [{"id": "admin"}]})",
                    "p1", true},
        SessionCase{"DomainEmpty",
                    R"({"project_id": "p1", "domain_id": "", "roles": [{"id": "admin"}]})", "p1",
                    false},
        SessionCase{"DomainOther",
                    R"({"project_id": "p1", "domain_id": "other", "roles": [{"id": "admin"}]})",
                    "p1", false},
        SessionCase{"DomainCapitalised",
                    R"({"project_id": "p1", "domain_id": "Default", "roles": [{"id": "admin"}]})",
                    "p1", false},
        SessionCase{"DomainNumberCountsAsEmpty",
                    R"({"project_id": "p1", "domain_id": 1, "roles": [{"id": "admin"}]})", "p1",
                    false},
        SessionCase{
            "DomainObjectCountsAsEmpty",
            R"({"project_id": "p1", "domain_id": {"id": "default"}, "roles": [{"id": "admin"}]})",
            "p1", false},
        SessionCase{"RoleUnderName", R"({"project_id": "p1", "roles": [{"name": "admin"}]})", "p1",
                    false},
        SessionCase{"RoleIdCapitalised", R"({"project_id": "p1", "roles": [{"id": "Admin"}]})",
                    "p1", false},
        SessionCase{"NoRoles", R"({"project_id": "p1"})", "p1", false},
        SessionCase{"RolesNull", R"({"project_id": "p1", "roles": null})", "p1", false},
        SessionCase{"RolesEmpty", R"({"project_id": "p1", "roles": []})", "p1", false},
        SessionCase{"RolesNotAList", R"({"project_id": "p1", "roles": {"id": "admin"}})", "p1",
                    false},
        SessionCase{"RoleNotAnObject",
                    R"({"project_id": "p1", "roles": ["admin", {"id": "admin"}]})", "p1", true},

        // Superusers.
        SessionCase{"SuperuserWithoutRoles", R"({"project_id": "p1", "is_superuser": true})", "p1",
                    true},
        SessionCase{"SuperuserForeignDomain",
                    R"({"project_id": "p1", "is_superuser": true, "domain_id": "other"})", "p1",
                    true},
        SessionCase{"SuperuserFalse", R"({"project_id": "p1", "is_superuser": false})", "p1",
                    false},
        SessionCase{"SuperuserAsText", R"({"is_superuser": "true", "project_id": "p1"})", "p1",
                    false},
        SessionCase{"SuperuserAsTextRolesStillCount",
                    R"({"is_superuser": "true", "project_id": "p1", "roles": [{"id": "admin"}]})",
                    "p1", true},
        SessionCase{"SuperuserAsNumber", R"({"is_superuser": 1, "project_id": "p1"})", "p1", false},
        SessionCase{"SuperuserNullKeepsEarlier",
                    R"({"is_superuser": true, "is_superuser": null, "project_id": "p1"})", "p1",
                    true},
        SessionCase{"SuperuserLongS", "{\"i\xC5\xBF_superuser\": true, \"project_id\": \"p1\"}",
                    "p1", true},

        // Project ids.
        SessionCase{"ProjectEmpty", R"({"project_id": "", "roles": [{"id": "admin"}]})",
                    std::nullopt, true},
        SessionCase{"ProjectNull", R"({"project_id": null})", std::nullopt, false},
        SessionCase{"ProjectMissing", R"({"roles": [{"id": "admin"}]})", std::nullopt, true},
        SessionCase{"ProjectNumber", R"({"project_id": 5})", std::nullopt, false},
        SessionCase{"ProjectArray", R"({"project_id": ["p1"]})", std::nullopt, false},
        SessionCase{"ProjectKeyCapitalised", R"({"Project_ID": "p1"})", "p1", false},

        // Duplicates, in document order.
        SessionCase{"LaterProjectWins", R"({"project_id": "p1", "project_id": "p2"})", "p2", false},
        SessionCase{"LaterNullProjectAbsent", R"({"project_id": "p1", "project_id": null})",
                    std::nullopt, false},
        SessionCase{"LaterWrongTypeKeepsText", R"({"project_id": "p1", "project_id": 5})", "p1",
                    false},
        SessionCase{
            "LaterWrongTypeKeepsDomain",
            R"({"domain_id": "default", "domain_id": 5, "project_id": "p1", "roles": [{"id": "admin"}]})",
            "p1", true},
        SessionCase{
            "LaterNullDomainAbsent",
            R"({"domain_id": "other", "domain_id": null, "project_id": "p1", "roles": [{"id": "admin"}]})",
            "p1", true},
        SessionCase{"LaterNullRolesAbsent",
                    R"({"project_id": "p1", "roles": [{"id": "admin"}], "roles": null})", "p1",
                    false},
        SessionCase{"CasedRolesInOrder",
                    R"({"project_id": "p1", "roles": [{"id": "admin"}], "ROLES": []})", "p1",
                    false},

        // Only one well-formed JSON value counts.
        SessionCase{"NotJson", "<html>hello</html>", std::nullopt, false},
        SessionCase{"Empty", "", std::nullopt, false},
        SessionCase{"Array", R"([{"project_id": "p1", "is_superuser": true}])", std::nullopt,
                    false},
        SessionCase{"Text", R"("p1")", std::nullopt, false},
        SessionCase{"TrailingText", R"({"project_id": "p1", "is_superuser": true} true)",
                    std::nullopt, false},
        SessionCase{"CutShort", R"({"project_id": "p1", "is_superuser": true)", std::nullopt,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at the stored optionals, because the difference between absent and empty decides the
// domain rule: an absent domain lets an admin role count, an empty one does not.
TEST(SessionDecoding, OptionalMembersKeepAbsentApartFromEmpty) {
  struct Case {
    std::string body;
    std::optional<std::string> domain;
    std::optional<std::string> project;
    // The expected number of roles, where 0 is an empty list that was given and std::nullopt means
    // no list at all.
    std::optional<std::size_t> roles;
  };
  // The fourth row shows the uneven treatment of wrong types: false and {} turn the two text
  // members into empty strings, while "x" leaves the roles absent.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"domain_id": null, "project_id": null, "roles": null})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"domain_id": "", "project_id": "", "roles": []})", "", "", 0},
      {R"({"domain_id": false, "project_id": {}, "roles": "x"})", "", "", std::nullopt},
      {R"({"domain_id": "d", "project_id": "p", "roles": [{}, {"id": "a"}]})", "d", "p", 2},
  };
  for (const auto& c : cases) {
    // A fresh session per row, so nothing carries over from the previous body; the body is
    // streamed into the failures because these rows have no names.
    const Session session = decodeSession(c.body);
    EXPECT_EQ(session.DomainId, c.domain) << c.body;
    // The field itself may hold "", although GetProjectId reports such a session as having no
    // project.
    EXPECT_EQ(session.ProjectId, c.project) << c.body;
    // Maps the optional list to an optional size, testing it before the dereference; comparing
    // sizes alone would make an absent list look like an empty one.
    EXPECT_EQ(session.Roles ? std::optional(session.Roles->size()) : std::nullopt, c.roles)
        << c.body;
  }
}

// Fills the objects by hand, so the rules are tested without the decoders.
TEST(ScopeRules, AnsweredThroughTheInterface) {
  Token token;
  // Designated initialisers must follow the declaration order of the members, so reordering the
  // fields of the project type breaks this line at compile time.
  token.Project = {.Domain = {.Id = "default"}, .Id = "p9", .Name = "admin"};
  // The deciding role comes second, which shows that the search goes past the first entry.
  token.Roles = {{.Name = "reader"}, {.Name = "viewer"}};
  Session session;
  session.ProjectId = "p8";
  // With neither roles nor a domain set, this flag alone makes the session an administrator.
  session.IsSuperuser = true;

  // Holding both types through Scope pointers requires the calls to be dispatched virtually. The
  // vector also destroys them through that base, which the language allows only with a virtual
  // destructor.
  std::vector<std::unique_ptr<Scope>> scopes;
  scopes.push_back(std::make_unique<Token>(token));
  scopes.push_back(std::make_unique<Session>(session));
  EXPECT_EQ(scopes[0]->GetProjectId(), "p9");
  EXPECT_TRUE(scopes[0]->IsAdmin());
  EXPECT_EQ(scopes[1]->GetProjectId(), "p8");
  EXPECT_TRUE(scopes[1]->IsAdmin());

  // Const objects without an initialiser compile only if the type gives its members defined
  // starting values, so a plain bool in Session needs a default. Both must then answer with no
  // project and no administrator.
  const Token empty;
  const Session none;
  EXPECT_EQ(empty.GetProjectId(), std::nullopt);
  EXPECT_FALSE(empty.IsAdmin());
  EXPECT_EQ(none.GetProjectId(), std::nullopt);
  EXPECT_FALSE(none.IsAdmin());
}

}  // namespace
}  // namespace vantrel
