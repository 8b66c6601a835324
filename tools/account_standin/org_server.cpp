#include "tools/account_standin/org_server.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "common/bytes.hpp"
#include "kestrune-core/text/url.hpp"
#include "tools/account_standin/pki.hpp"

namespace kestrune::tools::account_standin {

namespace json = core::json;

namespace {

// Counted in UTF-8 characters by utf8_chars(), not in bytes.
constexpr std::size_t kNameMaxChars = 80;
// The DNS limits for a whole name and, below, for one label between dots.
constexpr std::size_t kDomainMaxChars = 253;
constexpr std::size_t kLabelMaxChars = 63;
constexpr std::size_t kInviteCodeBytes = 32;
constexpr std::size_t kRecordValueBytes = 12;  // 24 hex digits
// The program passes on only codes of this prefix.
constexpr std::string_view kInvitePrefix = "kri_";
// The code stands behind the "#", so a browser that opens the invite link keeps it to itself and
// does not send it in the page request.
constexpr std::string_view kJoinMark = "/#/org/join/";
constexpr std::string_view kRecordPrefix = "_kestrune.";
constexpr std::string_view kRecordValuePrefix = "kestrune-verify=";

// A fixed ASCII set, so the answer does not hang on the locale, and no byte of a multi-byte UTF-8
// character counts as a blank.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, so the result is 1.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Changes A to Z alone. Bytes of other letters stay as they are, so UTF-8 text is not damaged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// UTC in whole seconds. The floor cuts the fraction off before the conversion, because to_time_t
// may round or truncate. A stamp such as 2024-01-02T03:04:05Z takes 20 characters plus the end
// mark, which fits the buffer.
std::string rfc3339(platform::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return stamp;
}

// Each refusal has the same shape, an object with the reason under "detail", so a client can read
// it without knowing the route.
OrgAnswer refuse(unsigned status, std::string_view detail) {
  json::Value v = json::Value::object();
  v.set("detail", detail);
  return OrgAnswer{status, std::move(v)};
}

OrgAnswer ok(json::Value v) { return OrgAnswer{200, std::move(v)}; }
// A 204 has no body, hence nullopt and not an empty object.
OrgAnswer done() { return OrgAnswer{204, std::nullopt}; }
OrgAnswer not_found() { return refuse(404, kOrgNotFoundText); }

// A missing key and a value that is not a string both give an empty string. Callers therefore
// handle a wrong type just like a field left out, mostly with a 422.
std::string text_of(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

bool is_manager(std::string_view role) { return role == "owner" || role == "admin"; }
bool is_role(std::string_view role) { return role == "owner" || role == "admin" || role == "member"; }
// Orders the access levels so that they can be compared. An empty or unknown level ranks 0, below
// the real ones, which groups_route also uses to refuse a bad level.
int level_rank(std::string_view level) { return level == "full" ? 3 : level == "control" ? 2 : level == "view" ? 1 : 0; }

// A whole decimal number under `key` in the query, when there is one.
std::optional<std::int64_t> query_number(std::string_view query, std::string_view key, std::string* text = nullptr) {
  // The first pair with the key decides; later ones are not looked at. The number must fill the
  // whole value: "20" gives 20 and "-5" gives -5, while "20x" and an empty value give nullopt.
  for (const auto& [k, v] : core::text::form_decode(query)) {
    if (k != key) continue;
    if (text) *text = v;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Tells a key that is present but empty from one that is absent. `value` is written only when the
// key is found.
bool has_query_key(std::string_view query, std::string_view key, std::string& value) {
  for (const auto& [k, v] : core::text::form_decode(query))
    if (k == key) {
      value = v;
      return true;
    }
  return false;
}

}  // namespace

// Trims the ends and folds each run of blanks into one space: "  Blue \t Team " becomes "Blue
// Team". Gives nullopt when nothing is left or the cleaned text is too long. Group names go
// through here too.
std::optional<std::string> clean_org_name(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (is_space(c)) {
      // A blank is only remembered, and written once the next visible character comes. Leading
      // blanks leave `out` empty and so set no gap; a trailing gap is never written.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  // Measured after the cleaning, so surplus blanks do not count against the limit.
  const std::size_t n = utf8_chars(out);
  if (n < 1 || n > kNameMaxChars) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_domain(std::string_view text) {
  std::string d = lower(trimmed(text));
  // A leading scheme: a letter, then letters, digits, "+", "." or "-", then "://".
  if (!d.empty() && d[0] >= 'a' && d[0] <= 'z') {
    // When the scan runs to the end, i equals d.size(). compare() allows that position and sees an
    // empty rest, so it neither throws nor matches.
    std::size_t i = 1;
    while (i < d.size() && ((d[i] >= 'a' && d[i] <= 'z') || (d[i] >= '0' && d[i] <= '9') || d[i] == '+' ||
                            d[i] == '.' || d[i] == '-'))
      ++i;
    if (d.compare(i, 3, "://") == 0) d.erase(0, i + 3);
  }
  // The path must go before the search for "@". Otherwise "example.com/@team" would be cut down to
  // "team" and not to "example.com".
  if (const auto cut = d.find_first_of("/?#"); cut != std::string::npos) d.resize(cut);
  if (const auto at = d.rfind('@'); at != std::string::npos) d.erase(0, at + 1);
  // Drops one root dot. With two, the second stays, leaves an empty last label and is refused
  // below.
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || d.size() > kDomainMaxChars) return std::nullopt;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
  // The labels are views into d, so d must not change from here until the checks are done.
  std::vector<std::string_view> labels;
  std::string_view rest = d;
  for (;;) {
    const auto dot = rest.find('.');
    // On the last round `dot` is npos and substr() takes all that remains, so text without a dot
    // still gives one label.
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A single label such as "localhost" is not enough.
  if (labels.size() < 2) return std::nullopt;
  for (auto label : labels)
    if (label.empty() || label.size() > kLabelMaxChars || label.front() == '-' || label.back() == '-')
      return std::nullopt;
  const auto last = labels.back();
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return d;
}

// One request's facts, passed down the routes.
struct OrgServer::Call {
  // The references and views point at the arguments of handle(), so a Call must not be kept beyond
  // its request.
  const OrgWorld& world;
  const std::string& caller;
  std::string_view method;
  std::string_view query;
  const json::Value& body;
  // Read once per request, so expiry checks, event times and stored stamps in one request agree
  // with each other.
  platform::WallTime now;
};

std::string OrgServer::now_text() const { return rfc3339(clock_.wall_now()); }

// A random (version 4) UUID. Byte 6 keeps its low half and gets 4 as its high half, and byte 8
// gets 10 as its top two bits: AB becomes 4B, and FF becomes BF.
std::string OrgServer::new_uuid() {
  ByteArray<16> b;
  random_.fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(b);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Gives nullptr for someone who is not a member. The pointer goes into org.members, so adding or
// erasing a member can make it invalid; callers that need the role for longer copy it.
const OrgServer::Member* OrgServer::member_of(const Org& org, const std::string& user) const {
  for (const auto& m : org.members)
    if (m.user_id == user) return &m;
  return nullptr;
}

// Counts membership in any role. The limit per user thus applies to creating an organisation and
// to joining one alike.
std::size_t OrgServer::orgs_of(const std::string& user) const {
  return static_cast<std::size_t>(
      std::count_if(orgs_.begin(), orgs_.end(), [&](const Org& o) { return member_of(o, user) != nullptr; }));
}

namespace {

// The name, else the email, else an empty string when the world does not know the person.
std::string person_label(const OrgWorld& world, const std::string& user) {
  const auto it = world.people.find(user);
  if (it == world.people.end()) return std::string();
  return it->second.name.empty() ? it->second.email : it->second.name;
}

}  // namespace

// Puts the new event at the front, so org.events runs from newest to oldest. events() depends on
// that order for its pages.
void OrgServer::record(const Call& c, Org& org, std::string kind, json::Value detail) {
  // The label is stored as text, not the user id, so old events keep the name the person had at
  // the time.
  std::string actor = person_label(c.world, c.caller);
  if (actor.empty()) actor = "A member";
  org.events.insert(org.events.begin(), Event{new_uuid(), rfc3339(c.now), std::move(kind), std::move(actor),
                                              std::move(detail)});
}

// The organisation as this caller may see it: "role", "me" and "mine" are relative to the caller,
// and the invites appear for owners and admins alone. Do not reuse one caller's view for another.
json::Value OrgServer::full_view(const Call& c, const Org& org) const {
  const Member* me = member_of(org, c.caller);
  json::Value v = json::Value::object();
  v.set("id", org.id);
  v.set("name", org.name);
  v.set("role", me ? me->role : std::string());
  v.set("created_at", org.created_at);
  // Pointers are sorted, not the members, so the view leaves the stored order alone. The groups
  // below are handled the same way.
  std::vector<const Member*> members;
  for (const auto& m : org.members) members.push_back(&m);
  std::sort(members.begin(), members.end(), [&](const Member* a, const Member* b) {
    return person_label(c.world, a->user_id) < person_label(c.world, b->user_id);
  });
  json::Value list = json::Value::array();
  for (const Member* m : members) {
    const auto p = c.world.people.find(m->user_id);
    json::Value e = json::Value::object();
    e.set("user_id", m->user_id);
    e.set("name", p == c.world.people.end() ? std::string() : p->second.name);
    e.set("email", p == c.world.people.end() ? std::string() : p->second.email);
    e.set("role", m->role);
    e.set("joined_at", m->joined_at);
    e.set("me", m->user_id == c.caller);
    list.push_back(std::move(e));
  }
  v.set("members", std::move(list));
  std::vector<const Group*> groups;
  for (const auto& g : org.groups) groups.push_back(&g);
  std::sort(groups.begin(), groups.end(), [](const Group* a, const Group* b) { return a->name < b->name; });
  json::Value group_list = json::Value::array();
  for (const Group* g : groups) {
    json::Value e = json::Value::object();
    e.set("id", g->id);
    e.set("name", g->name);
    e.set("allow_agents", g->allow_agents);
    json::Value devices = json::Value::array();
    for (const auto& id : g->devices) {
      const auto d = c.world.devices.find(id);
      // A device the world no longer knows is passed over, but its id stays in the group, so it
      // shows again if the device comes back.
      if (d == c.world.devices.end()) continue;
      // Works on a copy of the device's record, since the fields added here differ from caller to
      // caller.
      json::Value dv = d->second.record;
      dv.set("id", id);
      dv.set("online", d->second.online);
      dv.set("owner_id", d->second.owner_id);
      dv.set("owner_name", person_label(c.world, d->second.owner_id));
      dv.set("mine", d->second.owner_id == c.caller);
      devices.push_back(std::move(dv));
    }
    e.set("devices", std::move(devices));
    json::Value access = json::Value::array();
    for (const auto& a : g->access) {
      json::Value av = json::Value::object();
      av.set("user_id", a.user_id);
      av.set("name", person_label(c.world, a.user_id));
      av.set("level", a.level);
      access.push_back(std::move(av));
    }
    e.set("access", std::move(access));
    group_list.push_back(std::move(e));
  }
  v.set("groups", std::move(group_list));
  // An invite's code is enough to join, so plain members do not get the list.
  if (me && is_manager(me->role)) {
    json::Value invites = json::Value::array();
    for (const auto& i : org.invites) {
      // Expired invites stay stored and are merely hidden. An invite whose end is exactly now
      // already counts as expired, as it does in invites_route and in the count of open invites.
      if (i.expires <= c.now) continue;
      json::Value iv = json::Value::object();
      iv.set("id", i.id);
      iv.set("code", i.code);
      iv.set("url", base_url_ + std::string(kJoinMark) + i.code);
      iv.set("role", i.role);
      iv.set("expires_at", rfc3339(i.expires));
      iv.set("created_at", i.created_at);
      invites.push_back(std::move(iv));
    }
    v.set("invites", std::move(invites));
  }
  return v;
}

// Lists the devices of other people that the caller reaches through any group of any of their
// organisations, one row per device with the rights merged. With "view" in a group that allows
// agents and "control" in one that does not, the row says level "control" and agent false, because
// neither group alone gives an agent more than viewing.
json::Value OrgServer::shared_devices(const OrgWorld& world, const std::string& caller) const {
  struct Best {
    // Points into world.devices, which outlives this call.
    const OrgDeviceRecord* device = nullptr;
    std::string level;
    bool agent = false;
  };
  // Keyed by device id, so a device shared in several groups still becomes one row.
  std::map<std::string, Best> best;
  for (const auto& org : orgs_) {
    const Member* me = member_of(org, caller);
    if (!me) continue;
    for (const auto& g : org.groups) {
      // Owners and admins have full access to each group without an entry; for the others the
      // access list decides, and no entry means no access.
      std::string level = is_manager(me->role) ? "full" : std::string();
      if (level.empty())
        for (const auto& a : g.access)
          if (a.user_id == caller) level = a.level;
      if (level.empty()) continue;
      for (const auto& id : g.devices) {
        const auto d = world.devices.find(id);
        // The caller's own devices are left out even when shared, as are ids the world no longer
        // knows.
        if (d == world.devices.end() || d->second.owner_id == caller) continue;
        Best& b = best[id];
        b.device = &d->second;
        // The highest level wins whatever the order of the groups. A new entry has an empty level
        // of rank 0, so the first known level is taken.
        if (level_rank(level) > level_rank(b.level)) b.level = level;
        // Both conditions must hold in the same group, so this is worked out per group and not
        // from the merged level.
        b.agent = b.agent || (g.allow_agents && level != "view");
      }
    }
  }
  std::vector<json::Value> rows;
  for (const auto& [id, b] : best) {
    json::Value v = b.device->record;
    v.set("id", id);
    v.set("online", b.device->online);
    v.set("owner_name", person_label(world, b.device->owner_id));
    v.set("level", b.level);
    v.set("agent", b.agent);
    rows.push_back(std::move(v));
  }
  // Rows with equal names come in no promised order.
  std::sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return text_of(a, "name") < text_of(b, "name");
  });
  json::Value list = json::Value::array();
  for (auto& r : rows) list.push_back(std::move(r));
  return list;
}

// The entry for each organisation request. Membership is settled here for everything below one
// organisation, so a new route belongs behind that check or needs its own.
OrgAnswer OrgServer::handle(const OrgWorld& world, const std::string& caller, std::string_view method,
                            std::string_view target, const json::Value& body) {
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  Call c{world, caller, method, mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1), body,
         clock_.wall_now()};
  std::vector<std::string> seg;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Decoded after the split, so an escaped slash stays inside its segment: "a%2Fb" is the one
    // segment "a/b". Empty pieces are dropped, which makes "/v1//orgs/" the same as "/v1/orgs".
    if (!piece.empty()) seg.push_back(core::text::percent_decode(piece));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (seg.size() < 2 || seg[0] != "v1") return not_found();
  // Goes ahead of the membership check, because someone who opens an invite is usually not a
  // member yet.
  if (seg[1] == "org-invites") return invites_route(c, seg);
  if (seg[1] != "orgs") return not_found();

  if (seg.size() == 2) {
    if (method == "GET") {
      std::vector<const Org*> mine;
      for (const auto& o : orgs_)
        if (member_of(o, caller)) mine.push_back(&o);
      std::sort(mine.begin(), mine.end(), [](const Org* a, const Org* b) { return a->name < b->name; });
      json::Value list = json::Value::array();
      for (const Org* o : mine) {
        json::Value e = json::Value::object();
        e.set("id", o->id);
        e.set("name", o->name);
        // Safe to dereference, as `mine` holds only organisations the caller belongs to.
        e.set("role", member_of(*o, caller)->role);
        e.set("members", static_cast<std::int64_t>(o->members.size()));
        e.set("created_at", o->created_at);
        list.push_back(std::move(e));
      }
      json::Value v = json::Value::object();
      v.set("orgs", std::move(list));
      return ok(std::move(v));
    }
    if (method == "POST") {
      const auto name = clean_org_name(text_of(body, "name"));
      if (!name) return refuse(422, kOrgBadNameText);
      if (orgs_of(caller) >= kOrgsPerUser) return refuse(409, kOrgTooManyText);
      Org org{.id = new_uuid(), .name = *name, .created_at = rfc3339(c.now)};
      // The creator becomes the owner, so an organisation starts with one. members_route keeps it
      // from dropping to none.
      org.members.push_back(Member{caller, "owner", org.created_at});
      json::Value detail = json::Value::object();
      detail.set("name", *name);
      record(c, org, "created", std::move(detail));
      orgs_.push_back(std::move(org));
      // `org` has been moved from, so the view is taken from the stored copy.
      return ok(full_view(c, orgs_.back()));
    }
    return not_found();
  }
  // Must come before the lookup by id, which would take "devices" for an organisation id and
  // answer 404.
  if (seg.size() == 3 && seg[2] == "devices" && method == "GET") {
    json::Value v = json::Value::object();
    v.set("devices", shared_devices(world, caller));
    return ok(std::move(v));
  }
  const auto it = std::find_if(orgs_.begin(), orgs_.end(), [&](const Org& o) { return o.id == seg[2]; });
  // An unknown organisation and one the caller is not in get the same answer, so it does not
  // reveal which ids exist. After this line member_of(*it, caller) is not null.
  if (it == orgs_.end() || !member_of(*it, caller)) return refuse(404, kOrgMissingText);
  if (seg.size() >= 4 && (seg[3] == "sso" || seg[3] == "domains")) return sso_route(c, *it, seg);
  return org_route(c, *it, seg);
}

// GET with a code shows what the invite offers and changes nothing; POST to "accept" takes the
// code from the body and joins.
OrgAnswer OrgServer::invites_route(Call& c, const std::vector<std::string>& seg) {
  if (seg.size() != 3) return not_found();
  const bool accept = seg[2] == "accept" && c.method == "POST";
  if (!accept && c.method != "GET") return not_found();
  const std::string code = accept ? text_of(c.body, "code") : seg[2];
  Org* org = nullptr;
  std::size_t at = 0;
  // The caller knows a code but not its organisation, so all are searched. `org` stays valid
  // because nothing here adds to or removes from orgs_.
  for (auto& o : orgs_)
    for (std::size_t i = 0; i < o.invites.size(); ++i)
      if (o.invites[i].code == code && o.invites[i].expires > c.now) {
        org = &o;
        at = i;
      }
  if (!org) return refuse(404, kInviteGoneText);
  // A copy, since the entry is erased below while its role is still needed.
  const Invite invite = org->invites[at];
  json::Value brief = json::Value::object();
  brief.set("id", org->id);
  brief.set("name", org->name);
  const Member* present = member_of(*org, c.caller);
  json::Value v = json::Value::object();
  v.set("org", std::move(brief));
  if (!accept) {
    v.set("role", invite.role);
    v.set("expires_at", rfc3339(invite.expires));
    v.set("member", present != nullptr);
    return ok(std::move(v));
  }
  // Accepting again is no error: the member keeps their present role, even if the invite offers
  // another, and the invite is not used up.
  if (present) {
    v.set("role", present->role);
    return ok(std::move(v));
  }
  // Refused before anything changes, so the invite stays open for a later try.
  if (orgs_of(c.caller) >= kOrgsPerUser) return refuse(409, kOrgTooManyText);
  org->members.push_back(Member{c.caller, invite.role, rfc3339(c.now)});
  // An invite works once. `at` is still right because org->invites has not changed since the
  // search.
  org->invites.erase(org->invites.begin() + static_cast<std::ptrdiff_t>(at));
  json::Value detail = json::Value::object();
  detail.set("member", person_label(c.world, c.caller));
  detail.set("role", invite.role);
  record(c, *org, "member_joined", std::move(detail));
  v.set("role", invite.role);
  return ok(std::move(v));
}

// Needs the caller to be a member of org, as handle() has checked; the role is dereferenced
// without a test.
OrgAnswer OrgServer::org_route(Call& c, Org& org, const std::vector<std::string>& seg) {
  const std::string role = member_of(org, c.caller)->role;
  if (seg.size() == 3) {
    if (c.method == "GET") return ok(full_view(c, org));
    if (c.method == "PATCH") {
      if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
      const auto name = clean_org_name(text_of(c.body, "name"));
      if (!name) return refuse(422, kOrgBadNameText);
      // Setting the same name again succeeds but leaves no event.
      if (*name != org.name) {
        json::Value detail = json::Value::object();
        detail.set("from", org.name);
        detail.set("to", *name);
        record(c, org, "renamed", std::move(detail));
        org.name = *name;
      }
      return ok(full_view(c, org));
    }
    if (c.method == "DELETE") {
      if (role != "owner") return refuse(403, kOrgRoleRefusedText);
      // `org` is itself an element of orgs_, and erase_if moves and destroys elements while it
      // compares, so the id must be a copy.
      const std::string id = org.id;
      std::erase_if(orgs_, [&](const Org& o) { return o.id == id; });
      return done();
    }
    return not_found();
  }
  const std::string& part = seg[3];
  if (part == "events" && seg.size() == 4 && c.method == "GET") {
    if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
    return events(c, org);
  }
  if (part == "invites") {
    // Checked before the method and the rest of the path, so a plain member gets 403 for anything
    // under "invites".
    if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
    if (seg.size() == 4 && c.method == "POST") {
      const std::string wanted = text_of(c.body, "role");
      // Ownership cannot be given by invite; it takes a role change by an owner.
      if (wanted != "member" && wanted != "admin") return refuse(422, kInviteRoleText);
      if (wanted == "admin" && role != "owner") return refuse(403, kInviteAdminText);
      // Expired invites stay in the list, so counting just the open ones keeps them from filling
      // the limit.
      const auto open = std::count_if(org.invites.begin(), org.invites.end(),
                                      [&](const Invite& i) { return i.expires > c.now; });
      if (static_cast<std::size_t>(open) >= kOpenInvitesPerOrg) return refuse(409, kInvitesFullText);
      Bytes secret(kInviteCodeBytes);
      random_.fill(secret);
      Invite invite{.id = new_uuid(),
                    .code = std::string(kInvitePrefix) + base64url_encode(secret),
                    .role = wanted,
                    .expires = c.now + std::chrono::days(kInviteLifetimeDays),
                    .created_at = rfc3339(c.now)};
      org.invites.push_back(invite);
      json::Value detail = json::Value::object();
      detail.set("role", wanted);
      record(c, org, "invite_created", std::move(detail));
      json::Value v = json::Value::object();
      v.set("id", invite.id);
      v.set("code", invite.code);
      v.set("url", base_url_ + std::string(kJoinMark) + invite.code);
      v.set("role", invite.role);
      v.set("expires_at", rfc3339(invite.expires));
      return ok(std::move(v));
    }
    if (seg.size() == 5 && c.method == "DELETE") {
      const auto i = std::find_if(org.invites.begin(), org.invites.end(), [&](const Invite& x) { return x.id == seg[4]; });
      if (i == org.invites.end()) return refuse(404, kInviteUnknownText);
      // The role is read before the erase, after which the iterator is no longer valid.
      json::Value detail = json::Value::object();
      detail.set("role", i->role);
      org.invites.erase(i);
      record(c, org, "invite_cancelled", std::move(detail));
      return done();
    }
    return not_found();
  }
  if (part == "members" && seg.size() == 5) return members_route(c, org, seg[4]);
  if (part == "groups") return groups_route(c, org, seg);
  return not_found();
}

// Pages from newest to oldest. With events e5 to e1 and limit 2, the first page is e5, e4 and
// "next" is e4; before=e4 is found at index 1, so start is 2 and the page is e3, e2. The cursor is
// an id and not an offset, so events added meanwhile do not shift the pages.
OrgAnswer OrgServer::events(Call& c, Org& org) {
  std::string limit_text;
  std::int64_t limit = kEventsDefaultLimit;
  // No limit, an unreadable one and 0 all keep the default; other numbers are pulled into range,
  // so -5 becomes 1.
  if (const auto asked = query_number(c.query, "limit", &limit_text); asked && *asked != 0)
    limit = std::clamp<std::int64_t>(*asked, 1, kEventsMaxLimit);
  std::size_t start = 0;
  std::string before;
  if (has_query_key(c.query, "before", before) && !before.empty()) {
    const auto at = std::find_if(org.events.begin(), org.events.end(), [&](const Event& e) { return e.id == before; });
    // An unknown id gives an empty page and not the first one again, so a client that follows the
    // pages comes to an end.
    start = at == org.events.end() ? org.events.size() : static_cast<std::size_t>(at - org.events.begin()) + 1;
  }
  const std::size_t end = std::min(org.events.size(), start + static_cast<std::size_t>(limit));
  json::Value list = json::Value::array();
  for (std::size_t i = start; i < end; ++i) {
    const Event& e = org.events[i];
    json::Value v = json::Value::object();
    v.set("id", e.id);
    v.set("at", e.at);
    v.set("kind", e.kind);
    v.set("actor_name", e.actor_name);
    v.set("detail", e.detail);
    list.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v.set("events", std::move(list));
  // "next" is null once the oldest event has been sent. The test end > start also keeps end - 1
  // inside the list when the page is empty.
  v.set("next", end < org.events.size() && end > start ? json::Value(org.events[end - 1].id) : json::Value(nullptr));
  return ok(std::move(v));
}

OrgAnswer OrgServer::members_route(Call& c, Org& org, const std::string& user) {
  const std::string role = member_of(org, c.caller)->role;
  const auto target = std::find_if(org.members.begin(), org.members.end(), [&](const Member& m) { return m.user_id == user; });
  if (target == org.members.end()) return refuse(404, kNotMemberText);
  // Counted before any change; with a single owner, both the demotion and the removal of that
  // owner are refused below.
  const auto owners = std::count_if(org.members.begin(), org.members.end(), [](const Member& m) { return m.role == "owner"; });
  std::string label = person_label(c.world, user);
  if (c.method == "PATCH") {
    if (role != "owner") return refuse(403, kOrgRoleRefusedText);
    const std::string next = text_of(c.body, "role");
    if (!is_role(next)) return refuse(422, kMemberRoleText);
    if (target->role == "owner" && next != "owner" && owners == 1) return refuse(409, kLastOwnerText);
    if (target->role != next) {
      json::Value detail = json::Value::object();
      detail.set("member", label);
      // The old role has to be noted before it is overwritten a few lines down.
      detail.set("from", target->role);
      detail.set("to", next);
      record(c, org, "role_changed", std::move(detail));
      target->role = next;
    }
    return ok(full_view(c, org));
  }
  if (c.method == "DELETE") {
    const bool self = user == c.caller;
    // An owner may remove anyone, an admin only plain members, and everyone may remove themselves.
    // The last owner is still stopped by the next check.
    if (!self && !(role == "owner" || (role == "admin" && target->role == "member")))
      return refuse(403, kOrgRoleRefusedText);
    if (target->role == "owner" && owners == 1) return refuse(409, kLastOwnerText);
    // `target` is invalid from here on. `user` refers to the path segment and not to the erased
    // entry, so it can still be used.
    org.members.erase(target);
    // Access entries and shared devices go along with the member. If they stayed, the person's
    // devices would remain shared, and a return by invite would bring the old access back.
    for (auto& g : org.groups) {
      std::erase_if(g.access, [&](const Access& a) { return a.user_id == user; });
      std::erase_if(g.devices, [&](const std::string& id) {
        const auto d = c.world.devices.find(id);
        // A device the world does not know has no owner to compare, so its id stays in the group.
        return d != c.world.devices.end() && d->second.owner_id == user;
      });
    }
    json::Value detail = json::Value::object();
    detail.set("member", label);
    record(c, org, self ? "member_left" : "member_removed", std::move(detail));
    // Someone who has left may no longer see the organisation, so they get an empty 204 where a
    // manager gets the new view.
    if (self) return done();
    return ok(full_view(c, org));
  }
  return not_found();
}

OrgAnswer OrgServer::groups_route(Call& c, Org& org, const std::vector<std::string>& seg) {
  const std::string role = member_of(org, c.caller)->role;
  // A clean name that no other group holds in any case.
  auto group_name = [&](const Group* except, std::string& out) -> std::optional<OrgAnswer> {
    const auto name = clean_org_name(text_of(c.body, "name"));
    if (!name) return refuse(422, kOrgBadNameText);
    const std::string want = lower(*name);
    // `except` is the group being renamed, so its own name does not count as taken and "ops" can
    // become "Ops". A new group passes nullptr.
    for (const auto& g : org.groups)
      if (&g != except && lower(g.name) == want) return refuse(409, "A group with the name \"" + *name + "\" exists.");
    out = *name;
    return std::nullopt;
  };
  if (seg.size() == 4 && c.method == "POST") {
    if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
    std::string name;
    if (auto bad = group_name(nullptr, name)) return std::move(*bad);
    if (org.groups.size() >= kGroupsPerOrg) return refuse(409, kGroupsFullText);
    org.groups.push_back(Group{.id = new_uuid(), .name = name});
    json::Value detail = json::Value::object();
    detail.set("group", name);
    record(c, org, "group_created", std::move(detail));
    return ok(full_view(c, org));
  }
  if (seg.size() < 5) return not_found();
  const auto gi = std::find_if(org.groups.begin(), org.groups.end(), [&](const Group& g) { return g.id == seg[4]; });
  if (gi == org.groups.end()) return refuse(404, kGroupUnknownText);
  // A reference into org.groups, valid until the erase under DELETE.
  Group& group = *gi;
  if (seg.size() == 5) {
    if (c.method == "PATCH") {
      if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
      const json::Value* agents = c.body.find("allow_agents");
      // A boolean allow_agents makes this request a switch of that setting alone, and a name in
      // the same body is not read. With any other type the request is treated as a rename.
      if (agents && agents->is_bool()) {
        if (group.allow_agents != *agents->if_bool()) {
          group.allow_agents = *agents->if_bool();
          json::Value detail = json::Value::object();
          detail.set("group", group.name);
          detail.set("on", group.allow_agents);
          record(c, org, "group_agents", std::move(detail));
        }
        return ok(full_view(c, org));
      }
      std::string name;
      if (auto bad = group_name(&group, name)) return std::move(*bad);
      if (name != group.name) {
        json::Value detail = json::Value::object();
        detail.set("from", group.name);
        detail.set("to", name);
        record(c, org, "group_renamed", std::move(detail));
        group.name = name;
      }
      return ok(full_view(c, org));
    }
    if (c.method == "DELETE") {
      if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
      // Built before the erase, while `group` still exists.
      json::Value detail = json::Value::object();
      detail.set("group", group.name);
      org.groups.erase(gi);
      record(c, org, "group_deleted", std::move(detail));
      return ok(full_view(c, org));
    }
    return not_found();
  }
  // What remains has the form v1/orgs/ORG/groups/GROUP/devices/DEVICE or the same with
  // access/USER, which is seven segments.
  if (seg.size() != 7) return not_found();
  const std::string& id = seg[6];
  if (seg[5] == "devices") {
    const auto d = c.world.devices.find(id);
    // A device the world has lost can still be taken out of a group; the event then shows its id
    // in place of a name.
    const std::string device_name = d == c.world.devices.end() ? id : text_of(d->second.record, "name");
    if (c.method == "PUT") {
      // Sharing is up to the device's owner, whatever their role; a manager cannot share someone
      // else's device. Unknown and foreign devices get the same answer.
      if (d == c.world.devices.end() || d->second.owner_id != c.caller) return refuse(404, kShareForeignText);
      // Sharing twice keeps one entry and writes one event.
      if (std::find(group.devices.begin(), group.devices.end(), id) == group.devices.end()) {
        group.devices.push_back(id);
        json::Value detail = json::Value::object();
        detail.set("group", group.name);
        detail.set("device", device_name);
        record(c, org, "device_shared", std::move(detail));
      }
      return ok(full_view(c, org));
    }
    if (c.method == "DELETE") {
      const auto at = std::find(group.devices.begin(), group.devices.end(), id);
      if (at == group.devices.end()) return refuse(404, kDeviceNotInGroupText);
      // An owner may withdraw their own device and a manager any device. One the world no longer
      // knows is nobody's, so that takes a manager.
      const bool mine = d != c.world.devices.end() && d->second.owner_id == c.caller;
      if (!mine && !is_manager(role)) return refuse(403, kOrgRoleRefusedText);
      group.devices.erase(at);
      json::Value detail = json::Value::object();
      detail.set("group", group.name);
      detail.set("device", device_name);
      record(c, org, "device_unshared", std::move(detail));
      return ok(full_view(c, org));
    }
    return not_found();
  }
  if (seg[5] == "access") {
    if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
    if (c.method == "PUT") {
      // Access goes to members only, which fits the removal of a leaving member's entries in
      // members_route.
      if (!member_of(org, id)) return refuse(404, kAccessMemberText);
      const std::string level = text_of(c.body, "level");
      if (level_rank(level) == 0) return refuse(422, kAccessLevelText);
      // Overwrites the entry that is there, so a user has at most one per group and
      // shared_devices() finds a single level.
      const auto entry = std::find_if(group.access.begin(), group.access.end(), [&](const Access& a) { return a.user_id == id; });
      if (entry != group.access.end()) entry->level = level;
      else group.access.push_back(Access{id, level});
      json::Value detail = json::Value::object();
      detail.set("group", group.name);
      detail.set("member", person_label(c.world, id));
      detail.set("level", level);
      record(c, org, "access_set", std::move(detail));
      return ok(full_view(c, org));
    }
    if (c.method == "DELETE") {
      // Removing access that was never given still succeeds, just without an event.
      if (std::erase_if(group.access, [&](const Access& a) { return a.user_id == id; }) > 0) {
        json::Value detail = json::Value::object();
        detail.set("group", group.name);
        detail.set("member", person_label(c.world, id));
        record(c, org, "access_removed", std::move(detail));
      }
      return ok(full_view(c, org));
    }
  }
  return not_found();
}

// The client secret is not sent back; "secret_set" merely tells whether there is one. The domains
// are listed even when "sso" is null, because they outlast the sign-on record.
json::Value OrgServer::sso_view(const Org& org) const {
  json::Value v = json::Value::object();
  if (org.sso.set) {
    json::Value s = json::Value::object();
    s.set("issuer", org.sso.issuer);
    s.set("client_id", org.sso.client_id);
    s.set("secret_set", !org.sso.client_secret.empty());
    s.set("required", org.sso.required);
    v.set("sso", std::move(s));
  } else {
    v.set("sso", nullptr);
  }
  v.set("redirect_uri", base_url_ + std::string(kSsoCallbackPath));
  json::Value domains = json::Value::array();
  for (const auto& d : org.sso.domains) {
    json::Value e = json::Value::object();
    e.set("domain", d.domain);
    e.set("verified", d.verified);
    e.set("verified_at", d.verified ? json::Value(d.verified_at) : json::Value(nullptr));
    e.set("record_name", d.record_name);
    e.set("record_value", d.record_value);
    domains.push_back(std::move(e));
  }
  v.set("domains", std::move(domains));
  return v;
}

namespace {

// The same fields as the domain entries in sso_view(); change both together.
json::Value domain_view(const std::string& domain, bool verified, const std::string& at, const std::string& name,
                        const std::string& value) {
  json::Value e = json::Value::object();
  e.set("domain", domain);
  e.set("verified", verified);
  e.set("verified_at", verified ? json::Value(at) : json::Value(nullptr));
  e.set("record_name", name);
  e.set("record_value", value);
  return e;
}

// Only an https issuer of its own, not the shared Microsoft endpoints.
bool issuer_usable(std::string_view issuer) {
  const std::string l = lower(issuer);
  constexpr std::string_view kHttps = "https://";
  if (l.compare(0, kHttps.size(), kHttps) != 0 || l.size() == kHttps.size() || l[kHttps.size()] == '/') return false;
  for (std::string_view shared : {"https://login.microsoftonline.com/common", "https://login.microsoftonline.com/organizations"}) {
    // Matches at a path boundary: an ending of "/common" or "/common/v2.0" is refused, while
    // "/commonwealth" is a different path and passes.
    if (l.compare(0, shared.size(), shared) == 0 && (l.size() == shared.size() || l[shared.size()] == '/')) return false;
  }
  return true;
}

}  // namespace

// Serves both "sso" and "domains". Admins may read the settings, while each change needs an owner.
OrgAnswer OrgServer::sso_route(Call& c, Org& org, const std::vector<std::string>& seg) {
  const std::string role = member_of(org, c.caller)->role;
  if (!is_manager(role)) return refuse(403, kOrgRoleRefusedText);
  const bool owner = role == "owner";
  Sso& sso = org.sso;
  if (seg[3] == "sso" && seg.size() == 4) {
    if (c.method == "GET") return ok(sso_view(org));
    if (c.method == "PUT") {
      if (!owner) return refuse(403, kSsoOwnerText);
      const std::string issuer = trimmed(text_of(c.body, "issuer"));
      if (!issuer_usable(issuer)) return refuse(422, kSsoIssuerText);
      const std::string client_id = trimmed(text_of(c.body, "client_id"));
      if (client_id.empty()) return refuse(422, kSsoClientIdText);
      const std::string secret = trimmed(text_of(c.body, "client_secret"));
      // A later PUT may leave the secret out and keeps the stored one; the first one must bring
      // it.
      if (secret.empty() && sso.client_secret.empty()) return refuse(422, kSsoSecretText);
      const json::Value* req = c.body.find("required");
      // Anything but a literal true counts as false, so a PUT without "required" switches the
      // demand off.
      const bool required = req && req->is_bool() && *req->if_bool();
      const bool any_verified = std::any_of(sso.domains.begin(), sso.domains.end(), [](const Domain& d) { return d.verified; });
      // Last of the checks, all of which come before the first assignment, so a refused PUT leaves
      // the old settings whole.
      if (required && !any_verified) return refuse(422, kSsoRequireText);
      sso.set = true;
      sso.issuer = issuer;
      sso.client_id = client_id;
      if (!secret.empty()) sso.client_secret = secret;
      sso.required = required;
      return ok(sso_view(org));
    }
    if (c.method == "DELETE") {
      if (!owner) return refuse(403, kSsoOwnerText);
      // The record goes; the proven domains stay the organisation's.
      sso.set = false;
      sso.issuer.clear();
      sso.client_id.clear();
      // With the secret gone, the next PUT has to bring a new one.
      sso.client_secret.clear();
      sso.required = false;
      return done();
    }
    return not_found();
  }
  if (seg[3] != "domains") return not_found();
  if (seg.size() == 4 && c.method == "POST") {
    if (!owner) return refuse(403, kSsoOwnerText);
    const auto domain = normalize_domain(text_of(c.body, "domain"));
    if (!domain) return refuse(422, kDomainBadText);
    // One fixed domain is answered as already taken, which lets a client meet this refusal without
    // a second organisation.
    if (*domain == kTakenDomain) return refuse(409, kDomainTakenText);
    // Adding a domain again returns its existing entry, so a record value already put into the DNS
    // stays good. This comes before the limit and so works on a full list too.
    for (const auto& d : sso.domains)
      if (d.domain == *domain) return ok(domain_view(d.domain, d.verified, d.verified_at, d.record_name, d.record_value));
    if (sso.domains.size() >= kDomainsPerOrg) return refuse(422, kDomainsFullText);
    Bytes value(kRecordValueBytes);
    random_.fill(value);
    // For "example.com" the record name is "_kestrune.example.com" and the value is
    // "kestrune-verify=" followed by the random hex digits.
    Domain d{.domain = *domain,
             .record_name = std::string(kRecordPrefix) + *domain,
             .record_value = std::string(kRecordValuePrefix) + to_hex(value)};
    sso.domains.push_back(d);
    return ok(domain_view(d.domain, false, std::string(), d.record_name, d.record_value));
  }
  if (seg.size() < 5) return not_found();
  // Only the case is folded here, not the full clean-up, so the path must hold the bare domain as
  // it was stored.
  const std::string name = lower(seg[4]);
  const auto di = std::find_if(sso.domains.begin(), sso.domains.end(), [&](const Domain& d) { return d.domain == name; });
  if (seg.size() == 6 && seg[5] == "verify" && c.method == "POST") {
    if (!owner) return refuse(403, kSsoOwnerText);
    if (di == sso.domains.end()) return refuse(404, kDomainUnknownText);
    // No DNS here: the script's TXT lines stand for the domain's records.
    const auto txt = dns_txt_.find(di->domain);
    // A script line of "*" proves the domain whatever its value; any other text must equal the
    // record value exactly.
    if (txt == dns_txt_.end() || (txt->second != "*" && txt->second != di->record_value))
      return refuse(422, "The TXT record " + di->record_name +
                             " is not there yet. A change of the DNS can take some minutes.");
    // Verifying again keeps the time of the first proof.
    if (!di->verified) {
      di->verified = true;
      di->verified_at = rfc3339(c.now);
    }
    return ok(domain_view(di->domain, true, di->verified_at, di->record_name, di->record_value));
  }
  if (seg.size() == 5 && c.method == "DELETE") {
    if (!owner) return refuse(403, kSsoOwnerText);
    if (di == sso.domains.end()) return refuse(404, kDomainUnknownText);
    sso.domains.erase(di);
    // Keeps the rule from PUT that sign-on can be required only with a verified domain. none_of is
    // also true for an empty list, so removing the last domain clears the demand as well.
    if (std::none_of(sso.domains.begin(), sso.domains.end(), [](const Domain& d) { return d.verified; })) sso.required = false;
    return done();
  }
  return not_found();
}

}  // namespace kestrune::tools::account_standin
