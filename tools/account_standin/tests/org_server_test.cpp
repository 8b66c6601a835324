// The organisations and their single sign-on settings, driven straight
// through the handler over a small world of three accounts and their devices.

#include <gtest/gtest.h>

#include "platform/sim/clock.hpp"
#include "platform/sim/random.hpp"
#include "tools/account_standin/org_server.hpp"

namespace kestrune::tools::account_standin {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

// Calls OrgServer::handle directly, with the caller's account key, a method, a target and a JSON
// body, so no socket or sign-in is involved. The world passed with each call holds the people and
// devices; the server itself keeps organisations, invites, groups, events and domains from one
// call to the next. Tests therefore build their state through the same routes they check, with
// ok() for calls that must succeed and refused() for those that must not. Time and randomness come
// from simulated sources that the fixture owns.
constexpr std::string_view kBase = "https://127.0.0.1:4443";

// Text that does not parse records a failure and gives an empty object, so the test can go on to
// its own checks.
json::Value obj(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value::object();
}

// Gives an empty string when the member is missing or not a string, so a wrong answer fails a
// comparison instead of following a null pointer.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? *f->if_string() : std::string();
}

class Orgs : public ::testing::Test {
 protected:
  Orgs() : server_(clock_, random_) {
    server_.set_base_url(std::string(kBase));
    world_.people["ann"] = {"Ann", "ann@bar.test"};
    world_.people["bob"] = {"Bob", "bob@bar.test"};
    world_.people["cat"] = {"", "cat@bar.test"};
    world_.devices["d-ann"] = {"ann", obj(R"({"id":"d-ann","name":"Ann's desk","platform":"linux"})"), true};
    world_.devices["d-bob"] = {"bob", obj(R"({"id":"d-bob","name":"Bob's laptop","platform":"macos"})"), false};
  }

  // `who` is taken as the signed-in account without any check; even a key that is not in the
  // world, such as "dan", can be used to play an outsider.
  OrgAnswer call(const std::string& who, std::string_view method, std::string_view target,
                 std::string_view body = "{}") {
    return server_.handle(world_, who, method, target, obj(body));
  }
  // Passes any status below 300. An answer without a body, such as a 204, gives a null value.
  json::Value ok(const std::string& who, std::string_view method, std::string_view target, std::string_view body = "{}") {
    OrgAnswer a = call(who, method, target, body);
    EXPECT_LT(a.status, 300u) << method << " " << target << ": " << (a.body ? a.body->to_text() : "");
    return a.body ? *a.body : json::Value();
  }
  // Compares the whole detail, not a part of it. It returns void because ASSERT_TRUE needs that.
  void refused(const OrgAnswer& a, unsigned status, std::string_view detail) {
    EXPECT_EQ(a.status, status);
    ASSERT_TRUE(a.body);
    EXPECT_EQ(text(*a.body, "detail"), detail);
  }
  // Makes `who` the owner of a new organisation and gives its id, or an empty string if the answer
  // has none.
  std::string make_org(const std::string& who, std::string_view name) {
    return text(ok(who, "POST", "/v1/orgs", R"({"name":")" + std::string(name) + R"("})"), "id");
  }
  // `who` joins through an invite of `by` with `role`.
  void join(const std::string& org, const std::string& by, const std::string& who, std::string_view role) {
    // The code is all that the one who accepts needs: the accept route does not name the
    // organisation.
    const auto invite = ok(by, "POST", "/v1/orgs/" + org + "/invites", R"({"role":")" + std::string(role) + R"("})");
    ok(who, "POST", "/v1/org-invites/accept", R"({"code":")" + text(invite, "code") + R"("})");
  }
  // The answer is a view with the list of groups and not the new group alone, so the id is found
  // by name. The name has to be given in its cleaned form, or the search finds nothing.
  std::string make_group(const std::string& org, const std::string& who, std::string_view name) {
    const auto view = ok(who, "POST", "/v1/orgs/" + org + "/groups", R"({"name":")" + std::string(name) + R"("})");
    for (const auto& g : *view.find("groups")->if_array())
      if (text(g, "name") == name) return text(g, "id");
    return {};
  }

  // The clock and the random source are declared before the server because members are built in
  // this order and its constructor takes both.
  platform::sim::ManualClock clock_;
  // A fixed seed makes the random values the same in every run.
  platform::sim::SeededRandom random_{7};
  OrgWorld world_;
  OrgServer server_;
};

TEST_F(Orgs, LimitsOfOrganisationsInvitesAndGroups) {
  // Twenty is the most that one account may be in: "Org 0" to "Org 19" pass and the next is
  // refused.
  for (int i = 0; i < 20; ++i) make_org("ann", "Org " + std::to_string(i));
  refused(call("ann", "POST", "/v1/orgs", R"({"name":"One more"})"), 409, kOrgTooManyText);
  EXPECT_EQ(ok("ann", "GET", "/v1/orgs").find("orgs")->if_array()->size(), 20u);

  // Cat, in 20 already, cannot take an invite either.
  const std::string org = make_org("bob", "Bob's first");
  for (int i = 0; i < 20; ++i) make_org("cat", "Cat " + std::to_string(i));
  // Made before the loop below, this is the first of Bob's fifty open invites.
  const auto invite = ok("bob", "POST", "/v1/orgs/" + org + "/invites", R"({"role":"member"})");
  refused(call("cat", "POST", "/v1/org-invites/accept", R"({"code":")" + text(invite, "code") + R"("})"), 409,
          kOrgTooManyText);
  // Starts at 1 because one invite is open already: 1 + 49 = 50, and the next is refused. It also
  // shows that Cat's failed attempt did not use up the first one.
  for (int i = 1; i < 50; ++i) ok("bob", "POST", "/v1/orgs/" + org + "/invites", R"({"role":"member"})");
  refused(call("bob", "POST", "/v1/orgs/" + org + "/invites", R"({"role":"member"})"), 409, kInvitesFullText);

  make_group(org, "bob", "lab");
  // The name is trimmed and then compared without regard to case, so "  Lab " meets the existing
  // "lab". The message shows the new name as cleaned, not the old one.
  refused(call("bob", "POST", "/v1/orgs/" + org + "/groups", R"({"name":"  Lab "})"), 409,
          "A group with the name \"Lab\" exists.");
  // A name of spaces only is empty once cleaned, which makes it a bad name.
  refused(call("bob", "POST", "/v1/orgs/" + org + "/groups", R"({"name":"   "})"), 422, kOrgBadNameText);
  // With "lab" there already, g1 to g99 fill the organisation to 100 groups; g100 would be the
  // 101st.
  for (int i = 1; i < 100; ++i) make_group(org, "bob", "g" + std::to_string(i));
  refused(call("bob", "POST", "/v1/orgs/" + org + "/groups", R"({"name":"g100"})"), 409, kGroupsFullText);
}

TEST_F(Orgs, InvitesHaveTheirFormAndExpire) {
  const std::string org = make_org("ann", "Bar Lab");
  const auto invite = ok("ann", "POST", "/v1/orgs/" + org + "/invites", R"({"role":"admin"})");
  const std::string code = text(invite, "code");
  // Four characters of prefix and 43 behind it, 47 in all.
  ASSERT_EQ(code.size(), 4u + 43u);
  EXPECT_EQ(code.substr(0, 4), "kri_");
  // The search starts at index 4, after the prefix. Finding nothing means that the rest fits into
  // a URL without escaping.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(text(invite, "url"), std::string(kBase) + "/#/org/join/" + code);

  // Looking at an invite does not accept it: Bob sees the role he would get and is not a member
  // yet.
  const auto info = ok("bob", "GET", "/v1/org-invites/" + code);
  EXPECT_EQ(text(info, "role"), "admin");
  EXPECT_EQ(*info.find("member"), json::Value(false));

  // An invite lasts seven days by the wall clock, and this is one second more. Looking and
  // accepting then give the same answer as for a code that is gone.
  clock_.set_wall(clock_.wall_now() + std::chrono::days(7) + 1s);
  refused(call("bob", "GET", "/v1/org-invites/" + code), 404, kInviteGoneText);
  refused(call("bob", "POST", "/v1/org-invites/accept", R"({"code":")" + code + R"("})"), 404, kInviteGoneText);
}

TEST_F(Orgs, RolesGuardTheLastOwnerAndWhoMayDoWhat) {
  const std::string org = make_org("ann", "Bar Lab");
  // The roles for the table: Ann is the owner, Bob an admin, Cat a member, and Dan belongs to
  // nothing.
  join(org, "ann", "bob", "admin");
  join(org, "ann", "cat", "member");
  const std::string base = "/v1/orgs/" + org;
  struct Case {
    const char* who;
    const char* method;
    std::string path;
    const char* body;
    unsigned status;
    std::string_view detail;
  };
  // All rows are refusals and must change nothing, so they share one organisation. An admin may
  // not invite an admin (403), while the role of owner cannot be given by invite at all (422). Dan
  // gets 404 and not 403, the answer for an organisation that is missing.
  const Case cases[] = {
      {"ann", "PATCH", base + "/members/ann", R"({"role":"admin"})", 409, kLastOwnerText},
      {"ann", "DELETE", base + "/members/ann", "{}", 409, kLastOwnerText},
      {"bob", "DELETE", base + "/members/ann", "{}", 403, kOrgRoleRefusedText},
      {"bob", "POST", base + "/invites", R"({"role":"admin"})", 403, kInviteAdminText},
      {"bob", "POST", base + "/invites", R"({"role":"owner"})", 422, kInviteRoleText},
      {"bob", "PATCH", base + "/members/cat", R"({"role":"admin"})", 403, kOrgRoleRefusedText},
      {"ann", "PATCH", base + "/members/cat", R"({"role":"boss"})", 422, kMemberRoleText},
      {"ann", "PATCH", base + "/members/nobody", R"({"role":"admin"})", 404, kNotMemberText},
      {"cat", "GET", base + "/events?limit=5", "{}", 403, kOrgRoleRefusedText},
      {"cat", "GET", base + "/sso", "{}", 403, kOrgRoleRefusedText},
      {"bob", "PUT", base + "/sso", R"({"issuer":"https://id.bar.test","client_id":"x","client_secret":"s"})", 403,
       kSsoOwnerText},
      {"bob", "DELETE", base, "{}", 403, kOrgRoleRefusedText},
      {"dan", "GET", base, "{}", 404, kOrgMissingText},
  };
  for (const auto& k : cases) {
    // The checks are inside refused(), so without this trace a failure would not tell which row it
    // came from.
    SCOPED_TRACE(std::string(k.who) + " " + k.method + " " + k.path);
    refused(call(k.who, k.method, k.path, k.body), k.status, k.detail);
  }
  // An admin removes a member; a second owner lets the first one leave.
  ok("bob", "DELETE", base + "/members/cat");
  // Ann could not leave as the last owner; with Bob as a second one the same DELETE now gives 204.
  ok("ann", "PATCH", base + "/members/bob", R"({"role":"owner"})");
  EXPECT_EQ(call("ann", "DELETE", base + "/members/ann").status, 204u);
  // From here Ann is an outsider and gets the same 404 as Dan above.
  refused(call("ann", "GET", base), 404, kOrgMissingText);
}

TEST_F(Orgs, EventsPageNewestFirstByTheirCursor) {
  const std::string org = make_org("ann", "Bar Lab");
  for (int i = 0; i < 4; ++i) make_group(org, "ann", "g" + std::to_string(i));
  // created, then four group_created: five events.
  const auto first = ok("ann", "GET", "/v1/orgs/" + org + "/events?limit=2");
  // A reference into `first`, which has to live as long as the page is used.
  const auto& page = *first.find("events")->if_array();
  ASSERT_EQ(page.size(), 2u);
  // Newest first: the events are g3, g2, g1, g0 and then created, so pages of two are g3 and g2,
  // then g1 and g0, then created alone.
  EXPECT_EQ(text(*page[0].find("detail"), "group"), "g3");
  EXPECT_EQ(text(page[0], "actor_name"), "Ann");
  const std::string next = text(first, "next");
  // The cursor is the id of the last event on the page, and `before` leaves that event itself out,
  // so the next page starts with g1 and nothing shows twice.
  EXPECT_EQ(next, text(page[1], "id"));
  const auto second = ok("ann", "GET", "/v1/orgs/" + org + "/events?limit=2&before=" + next);
  EXPECT_EQ(text(*second.find("events")->if_array()->at(0).find("detail"), "group"), "g1");
  const auto last = ok("ann", "GET", "/v1/orgs/" + org + "/events?limit=2&before=" + text(second, "next"));
  ASSERT_EQ(last.find("events")->if_array()->size(), 1u);
  EXPECT_EQ(text(last.find("events")->if_array()->at(0), "kind"), "created");
  // A null cursor marks the last page.
  EXPECT_TRUE(last.find("next")->is_null());
  // Limits outside 1..200 are clamped; none at all gives 50.
  for (const char* q : {"limit=0", "limit=-3", "limit=abc", "limit=900", ""}) {
    SCOPED_TRACE(q);
    // -3 is raised to 1 and gives one event. The others give all five: 0, abc and an empty query
    // leave room for more than there are, and so does 900 after it is cut.
    EXPECT_EQ(ok("ann", "GET", "/v1/orgs/" + org + "/events?" + q).find("events")->if_array()->size(),
              std::string_view(q) == "limit=-3" ? 1u : 5u);
  }
}

TEST_F(Orgs, GroupsShareOnlyOwnDevicesAndGiveAccessByLevel) {
  const std::string org = make_org("ann", "Bar Lab");
  join(org, "ann", "bob", "member");
  const std::string group = make_group(org, "ann", "Desks");
  const std::string g = "/v1/orgs/" + org + "/groups/" + group;
  // Even the owner of the organisation can share only devices of her own. Bob's device and one
  // that does not exist get the same answer.
  refused(call("ann", "PUT", g + "/devices/d-bob"), 404, kShareForeignText);
  refused(call("ann", "PUT", g + "/devices/d-none"), 404, kShareForeignText);
  ok("ann", "PUT", g + "/devices/d-ann");
  // A device in a group is not yet visible to every member; Bob has no access to the group so far.
  EXPECT_TRUE(server_.shared_devices(world_, "bob").if_array()->empty());

  refused(call("ann", "PUT", g + "/access/bob", R"({"level":"admin"})"), 422, kAccessLevelText);
  // Access can be given only to members of the organisation, and Dan is none.
  refused(call("ann", "PUT", g + "/access/dan", R"({"level":"view"})"), 404, kAccessMemberText);
  ok("ann", "PUT", g + "/access/bob", R"({"level":"view"})");
  ok("ann", "PATCH", g, R"({"allow_agents":true})");
  auto shared = server_.shared_devices(world_, "bob");
  ASSERT_EQ(shared.if_array()->size(), 1u);
  EXPECT_EQ(text(shared.if_array()->at(0), "owner_name"), "Ann");
  EXPECT_EQ(*shared.if_array()->at(0).find("agent"), json::Value(false));  // view never drives an agent
  // A second PUT replaces the level. An agent needs both the group's allow_agents, set above, and
  // the level "control", so only now does it turn true.
  ok("ann", "PUT", g + "/access/bob", R"({"level":"control"})");
  shared = server_.shared_devices(world_, "bob");
  EXPECT_EQ(text(shared.if_array()->at(0), "level"), "control");
  EXPECT_EQ(*shared.if_array()->at(0).find("agent"), json::Value(true));
  refused(call("bob", "DELETE", g + "/devices/d-ann"), 403, kOrgRoleRefusedText);

  // The owner's devices leave the groups with the owner.
  ok("ann", "PATCH", "/v1/orgs/" + org + "/members/bob", R"({"role":"owner"})");
  EXPECT_EQ(call("ann", "DELETE", "/v1/orgs/" + org + "/members/ann").status, 204u);
  EXPECT_TRUE(server_.shared_devices(world_, "bob").if_array()->empty());
  const auto events = ok("bob", "GET", "/v1/orgs/" + org + "/events?limit=3");
  // The two newest events stand side by side: the device that left with Ann has no event of its
  // own between them.
  EXPECT_EQ(text(events.find("events")->if_array()->at(0), "kind"), "member_left");
  EXPECT_EQ(text(events.find("events")->if_array()->at(1), "kind"), "role_changed");
}

TEST_F(Orgs, SingleSignOnNeedsAProvenDomainToBeRequired) {
  // Stands in for the DNS: "*" matches whatever value the record should have, fixed.test holds a
  // value that is not the one asked for, and other.test, added below, has no entry.
  server_.set_dns_txt({{"bar.test", "*"}, {"fixed.test", "kestrune-verify=000000000000000000000000"}});
  const std::string org = make_org("ann", "Bar Lab");
  const std::string s = "/v1/orgs/" + org;
  const auto view = ok("ann", "GET", s + "/sso");
  EXPECT_TRUE(view.find("sso")->is_null());
  EXPECT_EQ(text(view, "redirect_uri"), std::string(kBase) + "/v1/auth/sso/callback");

  struct Case {
    const char* body;
    std::string_view detail;
  };
  // Each row breaks one rule: an issuer without https, the shared issuer with "common" in its
  // path, a blank client id, no secret, and required without a verified domain.
  const Case puts[] = {
      {R"({"issuer":"http://id.bar.test","client_id":"c","client_secret":"s"})", kSsoIssuerText},
      {R"({"issuer":"https://login.microsoftonline.com/common/v2.0","client_id":"c","client_secret":"s"})", kSsoIssuerText},
      {R"({"issuer":"https://id.bar.test","client_id":" ","client_secret":"s"})", kSsoClientIdText},
      {R"({"issuer":"https://id.bar.test","client_id":"c"})", kSsoSecretText},
      {R"({"issuer":"https://id.bar.test","client_id":"c","client_secret":"s","required":true})", kSsoRequireText},
  };
  // These have to run before anything is saved: once a secret is stored, a body without one is
  // accepted, as the later PUT with "c2" shows.
  for (const auto& k : puts) refused(call("ann", "PUT", s + "/sso", k.body), 422, k.detail);

  const auto saved = ok("ann", "PUT", s + "/sso", R"({"issuer":"https://id.bar.test","client_id":"c","client_secret":"s"})");
  EXPECT_EQ(*saved.find("sso")->find("secret_set"), json::Value(true));
  // A stored secret stays when none is sent.
  ok("ann", "PUT", s + "/sso", R"({"issuer":"https://id.bar.test","client_id":"c2"})");

  // What is typed is cut down to the host: the scheme and the path go and the letters become lower
  // case. The record's name is "_kestrune." in front of the result.
  const auto added = ok("ann", "POST", s + "/domains", R"({"domain":"https://Bar.Test/x"})");
  EXPECT_EQ(text(added, "domain"), "bar.test");
  EXPECT_EQ(text(added, "record_name"), "_kestrune.bar.test");
  const std::string value = text(added, "record_value");
  // The 16 characters of "kestrune-verify=" and 24 lower-case hex digits make 40.
  ASSERT_EQ(value.size(), 16u + 24u);
  EXPECT_EQ(value.substr(0, 16), "kestrune-verify=");
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef", 16), std::string::npos);
  ok("ann", "POST", s + "/domains", R"({"domain":"fixed.test"})");
  ok("ann", "POST", s + "/domains", R"({"domain":"other.test"})");
  refused(call("ann", "POST", s + "/domains", R"({"domain":"not a domain"})"), 422, kDomainBadText);
  // This domain is refused as taken although nothing in the test has added it.
  refused(call("ann", "POST", s + "/domains", R"({"domain":"example.com"})"), 409, kDomainTakenText);

  // Verified by a matching line only: "*", the record's own value, never another.
  refused(call("ann", "POST", s + "/domains/other.test/verify"), 422,
          "The TXT record _kestrune.other.test is not there yet. A change of the DNS can take some minutes.");
  refused(call("ann", "POST", s + "/domains/fixed.test/verify"), 422,
          "The TXT record _kestrune.fixed.test is not there yet. A change of the DNS can take some minutes.");
  refused(call("ann", "POST", s + "/domains/none.test/verify"), 404, kDomainUnknownText);
  const auto verified = ok("ann", "POST", s + "/domains/bar.test/verify");
  EXPECT_EQ(*verified.find("verified"), json::Value(true));
  EXPECT_FALSE(text(verified, "verified_at").empty());

  // The same setting was refused in the table above; with bar.test verified it is accepted.
  ok("ann", "PUT", s + "/sso", R"({"issuer":"https://id.bar.test","client_id":"c","required":true})");
  EXPECT_EQ(call("ann", "DELETE", s + "/domains/bar.test").status, 204u);
  // bar.test was the only verified domain. The two that remain are unproven, so removing it
  // switches `required` off by itself.
  EXPECT_EQ(*ok("ann", "GET", s + "/sso").find("sso")->find("required"), json::Value(false));
}

TEST_F(Orgs, DomainNamesAreCleaned) {
  struct Case {
    const char* typed;
    const char* clean;  // nullptr: refused
  };
  // Spaces and a dot at the end go, and of a mail address only the part after the @ stays. A name
  // needs at least two labels, none of them empty or starting with a hyphen; a last label of
  // digits and letters outside ASCII are refused.
  const Case cases[] = {
      {" Bar.Test. ", "bar.test"}, {"ann@bar.test", "bar.test"}, {"https://x.bar.test/path?q#f", "x.bar.test"},
      {"bar", nullptr},           {"bar..test", nullptr},       {"-bar.test", nullptr},
      {"bar.123", nullptr},       {"bär.test", nullptr},        {"", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed);
    const auto d = normalize_domain(k.typed);
    if (k.clean) EXPECT_EQ(d, std::optional<std::string>(k.clean));
    else EXPECT_FALSE(d);
  }
  // Spaces and tabs inside the name shrink to one space, besides those cut off at the ends.
  EXPECT_EQ(clean_org_name("  Bar \t  Lab "), std::optional<std::string>("Bar Lab"));
  // The longest name has 80 characters: 81 are refused and 80 pass.
  EXPECT_FALSE(clean_org_name(std::string(81, 'x')));
  EXPECT_TRUE(clean_org_name(std::string(80, 'x')));
}

}  // namespace
}  // namespace kestrune::tools::account_standin
