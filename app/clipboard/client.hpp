#pragma once
// The viewer's clipboard in a play session: one record per session in one
// process-wide table, the host's offers and part requests, the paste-shortcut
// hold on local keys, sending the local clipboard before a paste and taking
// the host's items. Every operation takes the table lock only for map and
// field updates; events go out after it is released.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/clipboard/model.hpp"
#include "app/clipboard/offers.hpp"
#include "app/clipboard/pull_set.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::clipboard {

namespace wire = core::service::wire;

inline constexpr std::string_view kClientTarget = "kestrune_app::clipboard::client";
inline constexpr std::string_view kSyncStarts = "clipboard: the sync of this session starts";
inline constexpr std::string_view kNotToHost = "clipboard: the item does not go to the host";
inline constexpr std::string_view kPasteMissed = "clipboard: the paste on the host did not get the item";

inline constexpr std::string_view kClipOfferEvent = "clip-offer";
inline constexpr std::string_view kClipProgressEvent = "clip-progress";
inline constexpr std::string_view kClipDoneEvent = "clip-done";

inline constexpr std::string_view kHostNoAnswer = "the host does not answer";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kStopped = "the transfer stopped";
inline constexpr std::string_view kHostCouldNotSend = "the other computer could not send the item";
inline constexpr std::string_view kNewerItem = "the host has a newer clipboard item";
inline constexpr std::string_view kViewOnly = "The host allows viewing only.";
inline constexpr std::string_view kTakeTextTooLong = "the text is too long";
inline constexpr std::string_view kTakeImageTooLarge = "the image is too large";
inline constexpr std::string_view kTakeTooMany = "too many files, or too large";
inline constexpr std::string_view kUnknownItem = "unknown item ";
inline constexpr std::string_view kNotUtf8 = "the text is not UTF-8";
inline constexpr std::string_view kImageNotSaved = "the image could not be saved";
inline constexpr std::string_view kSavedImageName = "Clipboard image.png";

inline constexpr std::size_t kMaxHostOffers = 8;
inline constexpr std::size_t kShownNames = 5;
inline constexpr std::size_t kMaxErrorChars = 200;
inline constexpr std::uint64_t kTakeTextLimit = 1024 * 1024;
inline constexpr std::uint64_t kTakeImageLimit = 16 * 1024 * 1024;
inline constexpr std::uint64_t kTakeFilesLimit = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint32_t kTakeMaxEntries = 1000;
inline constexpr int kMaxAnnouncements = 5;
inline constexpr auto kResendGap = std::chrono::milliseconds(700);
inline constexpr auto kDeliverCycle = std::chrono::milliseconds(250);
inline constexpr auto kSilentHost = std::chrono::seconds(5);
inline constexpr auto kSilentHostInline = std::chrono::seconds(4);
inline constexpr auto kStall = std::chrono::seconds(60);
inline constexpr auto kProgressGap = std::chrono::milliseconds(200);

// Linux input codes of the keys the paste hold looks at.
namespace keys {
inline constexpr std::uint32_t kLeftCtrl = 29, kRightCtrl = 97, kLeftShift = 42, kRightShift = 54, kLeftAlt = 56,
                               kRightAlt = 100, kLeftMeta = 125, kRightMeta = 126, kV = 47, kInsert = 110;
}

// What the record needs of the application: the pages' events and the
// session table's view-only flag. Either may be empty (nothing emitted, never
// view-only).
struct ClipApp {
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  std::function<bool(std::uint64_t session_id)> view_only;
};

using DataQueue = core::runtime::Sender<wire::DataMsg>;
// Sends one input event straight to the host (never back through the key
// filter); false when it could not be sent.
using InputRoute = std::function<boost::asio::awaitable<bool>(wire::InputEvent)>;

struct DoneResult {
  bool ok = false;
  std::string error;
};
using DoneSender = core::runtime::OneshotSender<DoneResult>;

struct HostOffer {
  std::string kind;
  std::vector<std::string> names;  // display forms, at most five
  std::uint32_t count = 0;
  std::uint64_t total = 0;
};

struct PasteHold {
  // Held modifiers ascending, then the shortcut key.
  std::optional<std::vector<std::uint32_t>> pending;
  std::set<std::uint32_t> held;
  std::set<std::uint32_t> swallowed;
};

struct SessionClip {
  ClipApp app;
  bool host_has_clip = false;
  bool host_has_drop = false;
  bool host_has_drag_out = false;
  DataQueue queue;
  InputRoute input;
  std::shared_ptr<OfferStore> offers;
  std::map<std::uint32_t, HostOffer> host_offers;
  std::map<std::uint32_t, DoneSender> done_waiters;
  std::set<std::uint32_t> pulled;
  platform::MonoTime last_activity{};
  std::shared_ptr<std::atomic<std::uint64_t>> part_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t earlier_parts = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t take_clip = 0;
  std::shared_ptr<PullErrorSlot> take_error;
  std::optional<std::uint64_t> fingerprint;
  std::optional<std::uint64_t> sequence;
  PasteHold hold;
};

// The clock every timing of this file reads and sleeps on (tests put a
// manual one in place before any session starts).
core::runtime::Clock& client_clock();
void set_client_clock(core::runtime::Clock* clock);  // null: the system's

// --- payloads of the pages' events
core::json::Value clip_offer_payload(std::uint64_t id, std::uint32_t clip, std::string_view kind, std::uint32_t count,
                                     std::uint64_t total, const std::vector<std::string>& names);
core::json::Value clip_progress_payload(std::uint64_t id, std::string_view phase, std::uint64_t done,
                                        std::uint64_t total);
core::json::Value clip_done_payload(std::uint64_t id, std::string_view phase, bool ok, std::string_view error,
                                    std::string_view kind, const std::vector<std::string>& paths, bool clipboard);

// --- the session's life and the host's messages
void start_session_sync(const ClipApp& app, std::uint64_t id, const std::vector<std::string>& host_features,
                        bool game_mode, DataQueue queue, InputRoute input);
// The lease task's schedule: ClipWatch at once, then after these waits, the
// last repeated.
boost::asio::awaitable<void> watch_lease(DataQueue queue, std::uint64_t id);
void on_clip_message(const ClipApp& app, std::uint64_t id, const wire::DataMsg& message);
void note_host_text(std::uint64_t id, std::string_view text);
// True: the event goes on to the host.
bool filter_key(std::uint64_t id, const wire::InputEvent& event);
void clip_cancel(std::uint64_t id);
bool has_record(std::uint64_t id);
// Drops every record (tests).
void clear_sessions();

// --- operations of takes, pulls and sends
struct TakeStart {
  HostOffer offer;
  DataQueue queue;
};
enum class TakeRefusal : std::uint8_t { NoRecord, NotCurrent };
Result<TakeStart, TakeRefusal> begin_take(std::uint64_t id, std::shared_ptr<std::atomic<bool>> cancel,
                                          std::uint32_t clip, std::shared_ptr<PullErrorSlot> slot);
std::optional<PullContext> begin_pull(const ClipApp& app, std::uint64_t id, std::uint32_t clip, std::uint64_t total,
                                      std::string_view phase);
bool end_take(std::uint64_t id, std::uint32_t clip);
// At most one clip-progress every 200 ms; the first call always emits.
std::shared_ptr<const PullProgress> progress_sink(const ClipApp& app, std::uint64_t id, std::string phase);
bool session_view_only(const ClipApp& app, std::uint64_t id);

struct Registered {
  std::uint32_t clip = 0;
  DataQueue queue;
};
std::optional<Registered> register_offer(std::uint64_t id, SharedOffer offer, std::shared_ptr<std::atomic<bool>> cancel,
                                         DoneSender done);
struct SendProgress {
  std::uint64_t done = 0;
  std::chrono::nanoseconds quiet{};
};
std::optional<SendProgress> send_progress(std::uint64_t id);
std::optional<bool> offer_pulled(std::uint64_t id, std::uint32_t clip);
bool touch(std::uint64_t id);
// Own failure texts are not a DoneResult.
using OfferEnd = std::variant<DoneResult, std::string>;
bool end_offer(std::uint64_t id, std::uint32_t clip, const OfferEnd& outcome);
enum class Novelty : std::uint8_t { Same, New };
std::optional<Novelty> is_new_content(std::uint64_t id, std::optional<std::uint64_t> sequence,
                                      std::uint64_t fingerprint);
void note_sent_item(std::uint64_t id, std::uint64_t fingerprint);
void note_written(std::uint64_t id, std::uint64_t fingerprint, std::optional<std::uint64_t> sequence);
using KeyReplay = std::vector<std::pair<std::uint32_t, bool>>;
std::optional<std::pair<KeyReplay, InputRoute>> finish_paste_hold(std::uint64_t id, bool drop);
std::optional<std::pair<bool, bool>> host_drag_caps(std::uint64_t id);
std::optional<DataQueue> session_sender(std::uint64_t id);
void emit_clip_done(const ClipApp& app, std::uint64_t id, std::string_view phase, bool ok, std::string_view error,
                    const std::vector<std::string>& paths);
void emit_paste_done(const ClipApp& app, std::uint64_t id, std::string_view kind, bool ok, std::string_view error);

// --- sending the local clipboard before a paste
struct DeliverOutcome {
  enum class Kind : std::uint8_t { Success, Failure, Gone } kind = Kind::Gone;
  std::string error;
};
using Announcement = std::function<wire::DataMsg(std::uint32_t clip)>;
boost::asio::awaitable<DeliverOutcome> deliver_offer(ClipApp app, std::uint64_t id, SharedOffer offer,
                                                     std::string phase, bool inline_text, Announcement announce);
boost::asio::awaitable<void> send_to_host(ClipApp app, std::uint64_t id);

// --- taking a host item
// The saved paths, or the failure text.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> clip_take(ClipApp app, std::uint64_t id,
                                                                               std::uint32_t clip, std::string mode);
boost::asio::awaitable<Result<Unit, std::string>> write_and_note(std::uint64_t id, ClipItem item);

}  // namespace kestrune::app::clipboard
