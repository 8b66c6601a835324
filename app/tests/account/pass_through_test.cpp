/*
 * Runs tables of text through the checks that decide which account requests may be passed on: ids,
 * invite codes, domains, query strings, organisation paths, and script calls judged by method and
 * path. The id, invite, domain and query checks are tested by themselves first and then again as
 * parts of whole paths, so a row failing in both places points at the part, and a row failing just
 * in a path table points at how the path is taken apart. The tests need no fixture, server or
 * session, and the rows do not depend on their order. The constants at the top are shared by the
 * tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/pass_through.hpp"

namespace kestrune::app::account {
namespace {

// The model id: 36 characters in groups of 8-4-4-4-12 with lower-case hex digits. The broken ids
// below each differ from it in one respect, so a refusal can be put down to that one change.
const std::string kPtId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPtId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kPtUpperId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// One character short, one too many, a hyphen moved, a non-hex letter, no hyphens.
const std::string kPtShortId = "0f8fad5b-d9cb-469f-a165-70867728950";
// 37 characters: the first 36 are a good id, so a check that stops reading after 36 would wrongly
// accept it.
const std::string kPtLongId = "0f8fad5b-d9cb-469f-a165-70867728950ee";
// Still 36 characters with four hyphens, but the first hyphen stands at index 9 instead of 8.
// Checking length and alphabet alone would let it through.
const std::string kPtShiftedId = "0f8fad5bd-9cb-469f-a165-70867728950e";
// The right length and hyphens; the last character g is what must fail.
const std::string kPtNonHexId = "0f8fad5b-d9cb-469f-a165-70867728950g";
// The same 32 hex digits without hyphens, a form that some UUID parsers accept and this check must
// not.
const std::string kPtBareId = "0f8fad5bd9cb469fa16570867728950e";
// The prefix takes 4 characters and the body 43. The tail Z9- puts an upper-case letter, a digit
// and a hyphen into the body, so narrowing the accepted alphabet breaks this constant.
const std::string kPtInvite = "kri_" + std::string(40, 'a') + "Z9-";  // 47 characters

// One row of the path tables: the path as it would be requested, with its query if it has one, and
// whether it must be accepted.
struct PtPathCase {
  std::string path;
  bool allowed;
};

// Uses EXPECT so that one wrong row does not hide the ones after it. A failure is reported at the
// line in this helper, not at the table, so the printed path is what identifies the row.
void pt_check_org_paths(const std::vector<PtPathCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(orgs::path_allowed(c.path), c.allowed) << c.path;
}

// Upper, lower and mixed case are equal here, unlike in domains and fixed path words. The row of
// 36 hyphens has the right length and a hyphen in each of the four places where one belongs, so it
// fails just because the other places hold no hex digits.
TEST(PassThroughUuid, ExactShapeEitherCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kPtId, true},         {kPtUpperId, true},   {"0f8fad5b-D9CB-469f-a165-70867728950E", true},
      {kPtShortId, false},   {kPtLongId, false},   {kPtShiftedId, false},
      {kPtNonHexId, false},  {kPtBareId, false},   {"", false},
      {std::string(36, '-'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_uuid_text(text), ok) << text;
}

// Both checks take a bare segment, without slashes around it. The accepted length of a code is
// exactly 47, and a domain may have from 1 to 253 characters.
TEST(PassThroughSegments, InviteCodesAndDomains) {
  EXPECT_TRUE(orgs::invite_code_valid(kPtInvite));
  // 4 + 43 = 47 characters again, with a body made wholly of underscores, which the constant does
  // not contain.
  EXPECT_TRUE(orgs::invite_code_valid("kri_" + std::string(43, '_')));
  // Dropping the last character leaves 46, one below the required length; the next check adds one
  // to make 48.
  EXPECT_FALSE(orgs::invite_code_valid(kPtInvite.substr(0, 46)));
  EXPECT_FALSE(orgs::invite_code_valid(kPtInvite + "a"));
  // The prefix is swapped while the length stays at 47, so these two rows test the prefix alone,
  // including its case.
  EXPECT_FALSE(orgs::invite_code_valid("krx_" + kPtInvite.substr(4)));
  EXPECT_FALSE(orgs::invite_code_valid("KRI_" + kPtInvite.substr(4)));
  // 4 + 42 + 1 = 47 characters, so the length is right and the dot is the sole reason to refuse.
  EXPECT_FALSE(orgs::invite_code_valid("kri_" + std::string(42, 'a') + "."));

  // Names must already be in lower case; the check refuses upper case instead of folding it. A dot
  // at either end or two in a row would make an empty label. A name without a dot is accepted, and
  // the 253-letter row is one single label, so the limit applies to the name as a whole.
  // Underscores and a port are refused.
  const std::vector<std::pair<std::string, bool>> domains = {
      {"example.com", true},       {"a", true},
      {"xn--bcher-kva.example", true}, {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},  {"", false},
      {"Example.com", false},      {".example.com", false},
      {"example.com.", false},     {"example..com", false},
      {"exa_mple.com", false},     {"example.com:80", false},
  };
  for (const auto& [text, ok] : domains) EXPECT_EQ(orgs::domain_allowed(text), ok) << text;
}

// The check sees the text after the question mark. Pairs are joined by one ampersand, and each
// needs a known key, spelled in lower case, and exactly one equals sign. Repeated keys and empty
// values pass, so whoever reads the query must cope with both.
TEST(PassThroughQuery, KnownKeysOnlyAndOneEqualsPerPair) {
  // The plus, percent and space rows show that neither encoded nor raw blanks get through: a value
  // has to be plain text that needs no decoding. The limit counts the whole query, not the value:
  // the 6 characters of the key and its equals sign plus 506 digits make 512, and one digit more
  // is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kind=login&limit=50", true},
      {"limit=50&kind=login", true},
      {"kind=", true},  // a value may be empty
      {"kind=a&kind=b", true},  // keys may repeat
      {"before=2026-01-01T00.00&device=" + kPtId + "&direction=in", true},
      {"", false},
      {"kind=a=b", false},
      {"page=2", false},
      {"Kind=login", false},
      {"kind", false},  // one key without '='
      {"=login", false},
      {"kind=login&", false},
      {"&kind=login", false},
      {"kind=login&&limit=5", false},
      {"kind=log+in", false},
      {"kind=log%20in", false},
      {"kind=a b", false},
      {"limit=" + std::string(506, '1'), true},  // 512 characters
      {"limit=" + std::string(507, '1'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(orgs::query_allowed(text), ok) << text;
}

// Gathers the odd spellings: doubled, missing or trailing slashes, wrong case, and queries in
// places that take none.
TEST(PassThroughOrgPaths, EdgeCases) {
  const std::string org = "/v1/orgs/" + kPtId;
  // Among the paths here, a query is accepted after events and audit and refused after groups, a
  // member and the list of organisations. A bare question mark is refused as well, because the
  // empty query fails the query check. Matching is by exact segment, so a trailing slash counts as
  // one more, empty segment and the path fails.
  pt_check_org_paths({
      {"/v1/orgs", true},
      {"/v1/orgs/", false},
      {"/v1//orgs", false},
      {"/V1/orgs", false},
      {"v1/orgs", false},
      {"/v1/", false},
      {"/v1", false},
      {"", false},
      {org + "/events?kind=login&limit=50", true},
      {org + "/audit?limit=50&kind=login", true},
      {org + "/events", true},
      {org + "/events?", false},
      {org + "/events?kind=a=b", false},
      {org + "/events?page=2", false},
      {org + "/events?limit", false},
      {org + "/members/" + kPtId2 + "?limit=5", false},
      {org + "/groups?limit=5", false},
      {"/v1/orgs?limit=5", false},
      {"/v1/orgs/" + kPtUpperId, true},
      {"/v1/orgs/" + kPtShortId, false},
      {"/v1/orgs/" + kPtLongId, false},
      {"/v1/orgs/" + kPtShiftedId, false},
      {org + "/domains/example.com/verify", true},
      {org + "/domains/Example.com/verify", false},
      {org + "/domains/.example.com/verify", false},
      {org + "/domains/example.com./verify", false},
      {org + "/domains/example..com/verify", false},
      {"/v1/org-invites/" + kPtInvite, true},
      {"/v1/org-invites/" + kPtInvite.substr(0, 46), false},
      {"/v1/org-invites/" + kPtInvite + "x", false},
      {"/v1/org-invites/kra_" + kPtInvite.substr(4), false},
      {org + "/members", false},
      {org + "/members/", false},
  });
}

// Every row of the accepted shapes once as it stands and once with one segment broken.
TEST(PassThroughOrgPaths, EveryShapeWithOneGoodAndOneBrokenSegment) {
  // The good rows build on this prefix and most refusals change something after it; the rows built
  // on bad_org break the id in the prefix itself.
  const std::string org = "/v1/orgs/" + kPtId;
  const std::string bad_org = "/v1/orgs/" + kPtBareId;
  // When a new path shape is accepted, add a good row and a broken one here. The word devices may
  // stand where an organisation id is expected, but nothing may follow it. Below a group, devices
  // and access take a further id while members does not, although a member id directly below the
  // organisation is fine. The last two rows belong to other areas: script paths have their own
  // check, tested below.
  pt_check_org_paths({
      {"/v1/orgs", true},
      {"/v1/Orgs", false},
      {"/v1/orgs/devices", true},
      {"/v1/orgs/device", false},
      {org, true},
      {bad_org, false},
      {"/v1/org-invites/accept", true},
      {"/v1/org-invites/Accept", false},
      {"/v1/org-invites/" + kPtInvite, true},
      {"/v1/org-invite/" + kPtInvite, false},
      {org + "/sso", true},
      {bad_org + "/sso", false},
      {org + "/audit", true},
      {org + "/audits", false},
      {org + "/events", true},
      {org + "/event", false},
      {org + "/groups", true},
      {org + "/GROUPS", false},
      {org + "/invites", true},
      {org + "/invite", false},
      {org + "/domains", true},
      {org + "/domain", false},
      {org + "/members", false},  // not in the list of children
      {org + "/groups/" + kPtId2, true},
      {org + "/groups/" + kPtNonHexId, false},
      {org + "/invites/" + kPtId2, true},
      {bad_org + "/invites/" + kPtId2, false},
      {org + "/members/" + kPtId2, true},
      {org + "/members/" + kPtLongId, false},
      {org + "/domains/example.com", true},
      {org + "/domains/exa_mple.com", false},
      {org + "/domains/example.com/verify", true},
      {org + "/domains/example.com/verified", false},
      {org + "/groups/" + kPtId2 + "/devices/" + kPtUpperId, true},
      {org + "/groups/" + kPtId2 + "/devices/" + kPtShortId, false},
      {org + "/groups/" + kPtId2 + "/access/" + kPtId, true},
      {org + "/groups/" + kPtShiftedId + "/access/" + kPtId, false},
      {org + "/groups/" + kPtId2 + "/members/" + kPtId, false},
      {org + "/groups/" + kPtId2 + "/access/" + kPtId + "/", false},
      {org + "/domains/example.com/verify/now", false},
      {"/v1/orgs/devices/" + kPtId, false},
      {"/v1/scripts", false},
      {"/v1/agents", false},
  });
}

// The answer is the method itself when the call is allowed and nullopt when it is not, so the
// caller can go on with the returned text.
TEST(PassThroughScripts, MethodAndPathJudgedTogether) {
  struct Case {
    std::string method;
    std::string path;
    // A view onto a string literal, which lives as long as the program, so the rows can be copied
    // freely. Comparison is by characters, not by address.
    std::optional<std::string_view> answer;
  };
  // One script and one run differ in which methods they take, so the table needs a path for both.
  const std::string one = "/v1/scripts/" + kPtId;
  const std::string run = "/v1/scripts/runs/" + kPtId;
  // Lists and single runs can be read, a script can be changed or deleted but not read singly, and
  // runs can be created but not changed. The word runs is no id, so PATCH on it fails. Methods
  // must match exactly: lower case, a shorter or longer word, or a line break after GET is
  // refused. Unlike events and audit, script paths take no query.
  const std::vector<Case> cases = {
      {"GET", "/v1/scripts", "GET"},
      {"GET", "/v1/scripts/runs", "GET"},
      {"GET", run, "GET"},
      {"GET", "/v1/scripts/runs/" + kPtUpperId, "GET"},
      {"POST", "/v1/scripts", "POST"},
      {"POST", "/v1/scripts/runs", "POST"},
      {"PATCH", one, "PATCH"},
      {"PATCH", "/v1/scripts/" + kPtUpperId, "PATCH"},
      {"DELETE", one, "DELETE"},
      {"GET", one, std::nullopt},
      {"POST", one, std::nullopt},
      {"POST", run, std::nullopt},
      {"PATCH", "/v1/scripts", std::nullopt},
      {"PATCH", "/v1/scripts/runs", std::nullopt},
      {"PATCH", run, std::nullopt},
      {"DELETE", "/v1/scripts", std::nullopt},
      {"DELETE", run, std::nullopt},
      {"PUT", one, std::nullopt},
      {"PUT", "/v1/scripts", std::nullopt},
      {"get", "/v1/scripts", std::nullopt},
      {"Patch", one, std::nullopt},
      {"GETS", "/v1/scripts", std::nullopt},
      {"GE", "/v1/scripts", std::nullopt},
      {"GET\r\n", "/v1/scripts", std::nullopt},
      {"", "/v1/scripts", std::nullopt},
      {"PATCH", "/v1/scripts/" + kPtBareId, std::nullopt},
      {"GET", "/v1/scripts/runs?limit=5", std::nullopt},
      {"GET", "/v1/scripts?x=1", std::nullopt},
      {"GET", "/v1/scripts/", std::nullopt},
      {"GET", "/v1//scripts", std::nullopt},
      {"GET", "/v1/scripts/runs/" + kPtId + "/", std::nullopt},
      {"GET", "/V1/scripts", std::nullopt},
      {"GET", "/v1/orgs", std::nullopt},
      {"GET", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scripts::call_allowed(c.method, c.path), c.answer) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace kestrune::app::account
