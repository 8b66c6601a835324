#include "app/commands/local_commands.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/connections/file_manager.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/connect_target.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::commands {

namespace {

using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

// Paths reach the page as text even when they are not UTF-8.
std::string path_text(const std::filesystem::path& p) { return core::text::to_valid_utf8(p.native()); }

// The known-peers file, the log folder's creation and the socket are quick
// system calls that never wait on the network: each answer is ready at once.
template <class R>
Task<Answer<R>> ready(Answer<R> answer) {
  co_return answer;
}

Answer<rows::forget_peer> forget_peer(const shell::AppHandle& app, const state::AppState& st, const std::string& id) {
  auto device = core::ids::parse_device_id(id);
  if (!device) return kestrune::err(std::string(i18n::tr(viewer::kBadTargetKey)));
  const std::string relay = st.settings->with([](const core::config::Config& c) { return c.relay; });
  // The same folder the connect pins into.
  core::known_peers::forget(core::fs::config_dir(app.env).value_or(std::filesystem::path(".")), relay, *device);
  return Reply::null();
}

Answer<rows::log_dir_path> log_dir_path(const shell::AppHandle& app) {
  auto dir = core::fs::log_dir(app.env);
  if (!dir) return kestrune::err(std::string(kLogDirUnavailableText));
  return Reply::of(path_text(*dir));
}

Answer<rows::open_log_dir> open_log_dir(const shell::AppHandle& app) {
  auto dir = core::fs::log_dir(app.env);
  if (!dir) return kestrune::err(std::string(kLogDirUnavailableText));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return kestrune::err(ec.message());
  connections::open_in_file_manager(*dir);
  return Reply::of(path_text(*dir));
}

}  // namespace

std::string local_ip_text(const core::connection::SocketAddress& target) {
  auto source = core::connection::route_source_v4(target);
  if (!source || source->is_v6()) return {};
  // The address's own text without its ":port".
  std::string text = source->to_string();
  return text.substr(0, text.rfind(':'));
}

void register_local_commands(Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::forget_peer>([app](AppHandle, StatePtr st, std::string id) {
    return ready<rows::forget_peer>(forget_peer(app, *st, id));
  });
  registry.set<rows::local_ip>([] { return ready<rows::local_ip>(Reply::of(local_ip_text())); });
  registry.set<rows::log_dir_path>([app] { return ready<rows::log_dir_path>(log_dir_path(app)); });
  registry.set<rows::open_log_dir>([app] { return ready<rows::open_log_dir>(open_log_dir(app)); });
}

}  // namespace kestrune::app::commands
