#pragma once
// The share box of each live session: the local files this side offers
// ("mine") and the peer's offer as last received ("theirs"). Only names,
// sizes and ids travel until the peer asks for one item; that file then goes
// out as an ordinary file send. One process-wide table, keyed by (host,
// session id), behind one lock that is never held while sending, emitting or
// looking a session up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/file_send/routes.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::sharebox {

namespace wire = core::service::wire;
namespace json = core::json;

inline constexpr std::string_view kLogTarget = "kestrune_app::sharebox";
inline constexpr std::string_view kPeerAsks = "share box: the peer asks for a file";
inline constexpr std::string_view kSendFailed = "share box: the file could not be sent";
inline constexpr std::string_view kShareBoxEvent = "share-box";
// The mine list's JSON text bounds one BoxList.
inline constexpr std::size_t kMineJsonLimitBytes = 6000;
inline constexpr std::chrono::seconds kReannouncePeriod{4};

using wire::BoxItem;
using file_send::SessionSender;

struct BoxEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t id = 0;
  std::string path;  // as the page gave it; never sent
};

struct BoxState {
  bool host = false;
  std::uint64_t id = 0;
  std::vector<BoxItem> mine;
  std::vector<BoxItem> theirs;
  friend bool operator==(const BoxState&, const BoxState&) = default;
};
KR_JSON_RECORD(BoxState, "struct BoxState", json::field("host", &BoxState::host), json::field("id", &BoxState::id),
               json::field("mine", &BoxState::mine), json::field("theirs", &BoxState::theirs))

struct BoxAdded {
  BoxState box;
  std::uint64_t skipped = 0;
};
KR_JSON_RECORD(BoxAdded, "struct BoxAdded", json::field("box", &BoxAdded::box),
               json::field("skipped", &BoxAdded::skipped))

struct Candidate {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};

// A regular file (links followed) with a final name; nothing otherwise.
std::optional<Candidate> candidate_of(std::string_view path);

// How many candidates are in the box afterwards (added now or already
// there), and the state.
std::pair<std::size_t, BoxState> add(bool host, std::uint64_t id, const std::vector<Candidate>& candidates);
BoxState remove(bool host, std::uint64_t id, std::uint32_t item);
// Never creates a box.
BoxState snapshot(bool host, std::uint64_t id);
// The JSON length of the list; SIZE_MAX when it cannot be written.
std::size_t list_json_len(const std::vector<BoxItem>& items);

// Offers mine to the peer without waiting; starts the re-announce task once.
void announce(const shell::AppHandle& app, bool host, std::uint64_t id);
std::optional<SessionSender> peer_sender(const shell::AppHandle& app, bool host, std::uint64_t id);
// BoxList and BoxGet from the peer; anything else is ignored.
void on_box_get(const shell::AppHandle& app, bool host, std::uint64_t id, const wire::DataMsg& message);
// The session ended: the box goes, and the page hears so when there was one.
void emit_state(const shell::AppHandle& app, bool host, std::uint64_t id);

// Every announced box's list, as one pass of the re-announce task sends them.
std::vector<std::pair<std::pair<bool, std::uint64_t>, wire::BoxList>> announced_lists();
core::runtime::Task<> reannounce_task(shell::AppHandle app);
core::runtime::Task<> send_item(std::string path, SessionSender session);

void register_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::sharebox
