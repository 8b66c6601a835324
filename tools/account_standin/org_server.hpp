#pragma once
// The account stand-in's organisations: members and roles, invites, device
// groups with access levels, activity, and each organisation's single
// sign-on settings with its proven domains. Kept in memory, over the
// stand-in's own accounts and device records, which the caller hands in
// with every request. Not thread-safe; AccountCore serialises it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/json/value.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace kestrune::tools::account_standin {

inline constexpr std::size_t kOrgsPerUser = 20;
inline constexpr std::size_t kOpenInvitesPerOrg = 50;
inline constexpr std::size_t kGroupsPerOrg = 100;
inline constexpr std::size_t kDomainsPerOrg = 20;
inline constexpr std::int64_t kInviteLifetimeDays = 7;
inline constexpr std::int64_t kEventsDefaultLimit = 50;
inline constexpr std::int64_t kEventsMaxLimit = 200;

inline constexpr std::string_view kOrgNotFoundText = "Not found";
inline constexpr std::string_view kOrgRoleRefusedText = "Your role in this organization does not allow this.";
inline constexpr std::string_view kOrgBadNameText = "Give a name of 1 to 80 characters.";
inline constexpr std::string_view kOrgTooManyText = "You are in 20 organizations. Leave one first.";
inline constexpr std::string_view kOrgMissingText = "This organization does not exist.";
inline constexpr std::string_view kInviteGoneText = "This invite is not valid any more.";
inline constexpr std::string_view kInviteRoleText = "The role of an invite is member or admin.";
inline constexpr std::string_view kInviteAdminText = "Only an owner can invite an admin.";
inline constexpr std::string_view kInvitesFullText = "This organization has 50 open invites. Cancel some first.";
inline constexpr std::string_view kInviteUnknownText = "This invite does not exist.";
inline constexpr std::string_view kNotMemberText = "This person is not a member.";
inline constexpr std::string_view kMemberRoleText = "The role is owner, admin or member.";
inline constexpr std::string_view kLastOwnerText =
    "The organization must have an owner. Make a different member an owner first.";
inline constexpr std::string_view kGroupsFullText = "This organization has 100 groups.";
inline constexpr std::string_view kGroupUnknownText = "This group does not exist.";
inline constexpr std::string_view kShareForeignText = "Unknown device. Only the owner of a device can share it.";
inline constexpr std::string_view kDeviceNotInGroupText = "This device is not in the group.";
inline constexpr std::string_view kAccessMemberText = "Unknown member.";
inline constexpr std::string_view kAccessLevelText = "The level is view, control or full.";
inline constexpr std::string_view kSsoOwnerText = "Only an owner of the organization can change SSO.";
inline constexpr std::string_view kSsoIssuerText = "The issuer is not an OpenID Connect provider that Kestrune can use.";
inline constexpr std::string_view kSsoClientIdText = "Give the client ID.";
inline constexpr std::string_view kSsoSecretText = "Give the client secret.";
inline constexpr std::string_view kSsoRequireText = "Verify a domain before you require SSO.";
inline constexpr std::string_view kDomainBadText = "This is not a domain name.";
inline constexpr std::string_view kDomainTakenText = "A different organization verified this domain.";
inline constexpr std::string_view kDomainsFullText = "An organization can have 20 domains.";
inline constexpr std::string_view kDomainUnknownText = "This organization does not have this domain.";
// The domain that another organisation has verified already.
inline constexpr std::string_view kTakenDomain = "example.com";
inline constexpr std::string_view kSsoCallbackPath = "/v1/auth/sso/callback";

// The stand-in's accounts and devices as the organisations see them.
struct OrgPerson {
  std::string name;
  std::string email;
};
struct OrgDeviceRecord {
  std::string owner_id;
  core::json::Value record;  // id, name, platform, ... as the account lists it
  bool online = false;
};
struct OrgWorld {
  std::map<std::string, OrgPerson> people;         // by user id
  std::map<std::string, OrgDeviceRecord> devices;  // by device id
};

struct OrgAnswer {
  unsigned status = 200;
  std::optional<core::json::Value> body;  // none: 204
};

// Trimmed, white space runs folded to one space; none unless 1 to 80 characters.
std::optional<std::string> clean_org_name(std::string_view text);
// A bare lower-case domain from what was typed, or none.
std::optional<std::string> normalize_domain(std::string_view text);

class OrgServer {
 public:
  OrgServer(platform::Clock& clock, platform::RandomSource& random) : clock_(clock), random_(random) {}

  // One request of `caller` to /v1/orgs... or /v1/org-invites/...; `target`
  // keeps its query, `body` is an object (empty without one).
  OrgAnswer handle(const OrgWorld& world, const std::string& caller, std::string_view method, std::string_view target,
                   const core::json::Value& body);
  // Devices of other people in the groups of the caller's organisations.
  core::json::Value shared_devices(const OrgWorld& world, const std::string& caller) const;

  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }
  // TXT records by domain name; "*" proves any value.
  void set_dns_txt(std::map<std::string, std::string> records) { dns_txt_ = std::move(records); }

 private:
  struct Member {
    std::string user_id;
    std::string role;
    std::string joined_at;
  };
  struct Access {
    std::string user_id;
    std::string level;
  };
  struct Group {
    std::string id;
    std::string name;
    bool allow_agents = false;
    std::vector<std::string> devices;
    std::vector<Access> access;
  };
  struct Invite {
    std::string id;
    std::string code;
    std::string role;
    platform::WallTime expires{};
    std::string created_at;
  };
  struct Event {
    std::string id;
    std::string at;
    std::string kind;
    std::string actor_name;
    core::json::Value detail;
  };
  struct Domain {
    std::string domain;
    bool verified = false;
    std::string verified_at;
    std::string record_name;
    std::string record_value;
  };
  struct Sso {
    bool set = false;
    std::string issuer;
    std::string client_id;
    std::string client_secret;
    bool required = false;
    std::vector<Domain> domains;
  };
  struct Org {
    std::string id;
    std::string name;
    std::string created_at;
    std::vector<Member> members;
    std::vector<Group> groups;
    std::vector<Invite> invites;
    std::vector<Event> events;  // newest first
    Sso sso;
  };
  struct Call;

  OrgAnswer invites_route(Call& c, const std::vector<std::string>& seg);
  OrgAnswer org_route(Call& c, Org& org, const std::vector<std::string>& seg);
  OrgAnswer sso_route(Call& c, Org& org, const std::vector<std::string>& seg);
  OrgAnswer members_route(Call& c, Org& org, const std::string& user);
  OrgAnswer groups_route(Call& c, Org& org, const std::vector<std::string>& seg);
  OrgAnswer events(Call& c, Org& org);
  core::json::Value full_view(const Call& c, const Org& org) const;
  core::json::Value sso_view(const Org& org) const;
  void record(const Call& c, Org& org, std::string kind, core::json::Value detail);
  const Member* member_of(const Org& org, const std::string& user) const;
  std::size_t orgs_of(const std::string& user) const;
  std::string now_text() const;
  std::string new_uuid();

  platform::Clock& clock_;
  platform::RandomSource& random_;
  std::string base_url_;
  std::map<std::string, std::string> dns_txt_;
  std::vector<Org> orgs_;
};

}  // namespace kestrune::tools::account_standin
