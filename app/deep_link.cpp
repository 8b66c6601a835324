/*
 * Turns a link into a pending action and tells the page about it. parse() accepts two routes and
 * gives a reason for refusing anything else; handle() logs the outcome, stores an accepted action
 * in a process-wide slot and then emits the event, and take_pending() empties the slot. setup()
 * sends the launch argument down the same path and, when the environment asks for it, writes a
 * desktop entry and registers the configured schemes with xdg-mime.
 */
#include "app/deep_link.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/deep_link_inbox.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/spawn.hpp"

namespace kestrune::app::deep_link {

namespace json = core::json;
namespace log = core::log;

namespace {

// Both forms name the same link: "kestrune://connect/..." as pages write it,
// "kestrune:connect/..." as the launch argument may carry it.
constexpr std::string_view kSchemePrefix = "kestrune:";
constexpr std::string_view kAuthorityMark = "//";
constexpr std::size_t kLinkIdLength = 22;
constexpr std::size_t kSecretMin = 16;
constexpr std::size_t kSecretMax = 128;

bool link_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool nine_digits(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool good_secret(std::string_view s) {
  if (s.size() < kSecretMin || s.size() > kSecretMax) return false;
  for (char c : s) {
    if (!link_char(c)) return false;
  }
  return true;
}

std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}
// Hold slot_mutex() while using this reference; the function itself locks nothing.
std::optional<Action>& slot() {
  static std::optional<Action> pending;
  return pending;
}

}  // namespace

namespace {

// An Exec= argument: quoted when it holds a character the launcher would
// read as syntax.
std::string exec_argument(const std::string& path) {
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) return path;
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign starts a field code in Exec=, so a literal one is doubled: /opt/50%/k becomes
    // "/opt/50%%/k", quotes included.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view refusal_name(Refusal r) {
  switch (r) {
    case Refusal::TooLong: return "TooLong";
    case Refusal::NotKestrune: return "NotKestrune";
    case Refusal::UnknownRoute: return "UnknownRoute";
    case Refusal::BadId: return "BadId";
    case Refusal::BadSecret: return "BadSecret";
    case Refusal::Extra: return "Extra";
  }
  return "Extra";
}

std::string_view kind_of(const Action& a) { return std::holds_alternative<Connect>(a) ? "connect" : "join"; }

json::Value to_json(const Action& a) {
  json::Value v = json::Value::object();
  v.set("kind", kind_of(a));
  if (const auto* c = std::get_if<Connect>(&a)) {
    v.set("id", c->id);
  } else {
    const auto& j = std::get<Join>(a);
    v.set("id", j.id);
    v.set("secret", j.secret);
  }
  return v;
}

bool is_link_id(std::string_view s) {
  if (s.size() != kLinkIdLength) return false;
  for (char c : s) {
    if (!link_char(c)) return false;
  }
  return true;
}

Result<Action, Refusal> parse(std::string_view link) {
  // The limit applies before trimming, so surrounding whitespace counts towards it.
  if (link.size() > kMaxLinkBytes) return Err(Refusal::TooLong);
  std::string_view t = core::text::trim(link);
  if (!starts_with_ignoring_case(t, kSchemePrefix)) return Err(Refusal::NotKestrune);
  std::string_view rest = t.substr(kSchemePrefix.size());
  if (rest.starts_with(kAuthorityMark)) rest.remove_prefix(kAuthorityMark.size());
  std::optional<std::string_view> fragment, query;
  // The fragment is cut off first, so a '?' after the '#' belongs to the fragment and does not
  // start a query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // One trailing slash is accepted: connect/123456789/ still yields the nine digits. In connect/
  // no slash is left after this step, so it ends as UnknownRoute, not BadId.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Err(Refusal::UnknownRoute);
  std::string_view route = rest.substr(0, slash);
  std::string_view arg = rest.substr(slash + 1);
  // The scheme matches in either case, but routes are compared exactly, so Connect/123456789 is an
  // unknown route.
  if (route == "connect") {
    if (query || fragment) return Err(Refusal::Extra);
    if (!nine_digits(arg)) return Err(Refusal::BadId);
    return Action{Connect{std::string(arg)}};
  }
  if (route == "j") {
    if (!is_link_id(arg)) return Err(Refusal::BadId);
    std::string_view secret;
    if (query) {
      // The secret may come from one place only: a query and a fragment together are refused even
      // when each is well formed.
      if (fragment || !query->starts_with("k=")) return Err(Refusal::Extra);
      secret = query->substr(2);
    } else if (fragment) {
      // The whole fragment is the secret. A leading "k=" would be refused here, because '=' is not
      // a link character.
      secret = *fragment;
    } else {
      return Err(Refusal::BadSecret);
    }
    if (!good_secret(secret)) return Err(Refusal::BadSecret);
    return Action{Join{std::string(arg), std::string(secret)}};
  }
  return Err(Refusal::UnknownRoute);
}

void set_pending(Action a) {
  std::scoped_lock lock(slot_mutex());
  slot() = std::move(a);
}

std::optional<Action> take_pending() {
  std::scoped_lock lock(slot_mutex());
  // Reading and clearing happen under one lock, so two callers cannot both get the same action.
  return std::exchange(slot(), std::nullopt);
}

void handle(const shell::AppHandle& app, std::string_view link, std::string_view source) {
  auto parsed = parse(link);
  if (!parsed) {
    // The log gets the link's length but not its text, which may carry a secret.
    log::warn(kTarget, kIgnored, {{"source", source}, {"reason", refusal_name(parsed.error())}, {"len", link.size()}});
    return;
  }
  log::info(kTarget, kReceived, {{"source", source}, {"kind", kind_of(*parsed)}});
  // The action is stored before the event goes out, so a page that reacts at once finds it in the
  // slot.
  set_pending(std::move(*parsed));
  if (source != kSourceLaunch) shell::show_main_window(app);
  shell::emit_all(app, kEvent);
}

Result<void, std::string> register_schemes(const core::fs::EnvLookup& env, const std::string& executable,
                                           std::string_view identifier, const std::vector<std::string>& schemes,
                                           const ProgramRunner& run) {
  auto local = core::fs::local_data_dir(env);
  if (!local) return Err(std::string("no data folder"));
  // The applications folder lies beside the local data folder, under the same parent, not inside
  // it.
  std::filesystem::path apps = local->parent_path() / "applications";
  std::error_code ec;
  std::filesystem::create_directories(apps, ec);
  if (ec) return Err(apps.string() + ": " + ec.message());
  std::string name = std::string(identifier) + ".desktop";
  std::filesystem::path file = apps / name;
  std::string mime;
  for (const auto& s : schemes) mime += std::string(kMimePrefix) + s + ";";
  {
    std::ofstream out(file, std::ios::trunc);
    // The launcher replaces %u with one link, which gives the program path plus one argument, the
    // shape deep_link_arg() requires.
    out << "[Desktop Entry]\nType=Application\nName=Kestrune\nExec=" << exec_argument(executable) << " %u\nMimeType=" << mime
        << "\nNoDisplay=true\nTerminal=false\n";
    // Buffered output can fail as late as the flush, so the stream is tested after it. The
    // enclosing block then closes the file before xdg-mime runs.
    out.flush();
    if (!out) return Err(file.string() + ": the file could not be written");
  }
  for (const auto& s : schemes) {
    auto rc = run({"xdg-mime", "default", name, std::string(kMimePrefix) + s});
    if (!rc) return Err(rc.error());
    // The first failure ends the loop; the desktop file and the schemes already set stay in place.
    if (*rc != 0) return Err("xdg-mime ended with code " + std::to_string(*rc));
  }
  return {};
}

std::vector<std::string> configured_schemes(const shell::AppContext& context) {
  std::vector<std::string> out;
  // A missing key at any level, or a value that is not an array, gives an empty list.
  const auto* dl = context.config.plugins.find("deep-link");
  const auto* desktop = dl ? dl->find("desktop") : nullptr;
  const auto* schemes = desktop ? desktop->find("schemes") : nullptr;
  if (schemes && schemes->is_array()) {
    for (const auto& s : *schemes->if_array()) {
      if (s.is_string()) out.push_back(*s.if_string());
    }
  }
  return out;
}

void setup(const shell::AppHandle& app, const ProgramRunner& run) {
  if (auto link = deep_link_arg(app.args)) handle(app, *link, kSourceLaunch);
  auto flag = app.env(kRegisterEnv);
  // Registration needs exactly "1" in the variable; the launch link above is handled either way.
  if (!flag || *flag != "1") return;
  std::string executable =
      platform::spawn::own_executable().value_or(app.args.empty() ? std::string("kestrune") : app.args[0]);
  auto r = register_schemes(app.env, executable, app.context->config.identifier, configured_schemes(*app.context),
                            run ? run : ProgramRunner(platform::spawn::run_and_wait));
  if (!r) log::warn(kTarget, kRegistrationFailed, {{"error", r.error()}});
}

}  // namespace kestrune::app::deep_link
