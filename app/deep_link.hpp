#pragma once
// Deep links ("kestrune://connect/<9 digits>", "kestrune://j/<id>#<secret>",
// each also without the "//"): checked strictly, an accepted one becomes the
// pending action that the page takes with `deep_link_take` after the
// "deep-link" event.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::deep_link {

inline constexpr std::string_view kTarget = "kestrune_app::deep_link";
inline constexpr std::string_view kReceived = "deep link received";
inline constexpr std::string_view kIgnored = "deep link ignored";
inline constexpr std::string_view kRegistrationFailed = "deep link: the scheme registration failed";
inline constexpr std::string_view kEvent = "deep-link";
inline constexpr std::string_view kSourceLaunch = "launch";
inline constexpr std::string_view kSourceSecondLaunch = "second-launch";
inline constexpr std::string_view kRegisterEnv = "KESTRUNE_DEEP_LINK_REGISTER";
inline constexpr std::string_view kMimePrefix = "x-scheme-handler/";

enum class Refusal : unsigned char { TooLong, NotKestrune, UnknownRoute, BadId, BadSecret, Extra };
std::string_view refusal_name(Refusal r);

struct Connect {
  std::string id;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Join {
  std::string id;
  std::string secret;
  friend bool operator==(const Join&, const Join&) = default;
};
using Action = std::variant<Connect, Join>;

std::string_view kind_of(const Action& a);
// {"kind":"connect","id":...} or {"kind":"join","id":...,"secret":...}.
core::json::Value to_json(const Action& a);

// 22 characters of A-Z, a-z, 0-9, '-', '_'.
bool is_link_id(std::string_view s);

Result<Action, Refusal> parse(std::string_view link);

// The pending slot: a new action replaces the old one; take empties it.
void set_pending(Action a);
std::optional<Action> take_pending();

// Checks and acts on one link (logs, the pending slot, the window unless
// the source is "launch", the "deep-link" event).
void handle(const shell::AppHandle& app, std::string_view link, std::string_view source);

// Runs a program by argv and answers its exit code.
using ProgramRunner = std::function<Result<int, std::string>(const std::vector<std::string>&)>;

// Writes <data home>/applications/<identifier>.desktop and makes it the
// handler of each scheme with xdg-mime.
Result<void, std::string> register_schemes(const core::fs::EnvLookup& env, const std::string& executable,
                                           std::string_view identifier, const std::vector<std::string>& schemes,
                                           const ProgramRunner& run);

// The schemes the deep-link plug-in's configuration names.
std::vector<std::string> configured_schemes(const shell::AppContext& context);

// The setup step: the launch link, then the registration when asked for.
void setup(const shell::AppHandle& app, const ProgramRunner& run);

}  // namespace kestrune::app::deep_link
