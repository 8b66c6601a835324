#pragma once
// The sending side's two process-wide tables: which running send an
// acknowledgement from the peer belongs to, and where each transfer's bytes
// come from so a later resend request can still be served. Both keep only
// weak session handles, so neither keeps a session open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::file_send {

namespace wire = core::service::wire;

inline constexpr std::string_view kLogTarget = "kestrune_app::file_send";
inline constexpr std::string_view kAckOtherSession = "file send: an ack from another session, ignored";
inline constexpr auto kSourceKeepTime = std::chrono::seconds(600);

// The sending end of a session's outgoing queue, and its weak form.
using SessionSender = core::runtime::Sender<wire::DataMsg>;
using WeakSession = core::runtime::WeakSender<wire::DataMsg>;

// One acknowledgement as the send task takes it: a FileAck without its id.
struct AckReport {
  std::vector<std::uint32_t> missing;
  std::uint32_t got = 0;
  std::uint32_t high = 0;
};
using AckSender = core::runtime::Sender<AckReport>;
using AckReceiver = core::runtime::Receiver<AckReport>;

// A file on disk, read while sending, or shared read-only bytes (never copied).
using SharedBytes = std::shared_ptr<const Bytes>;
using FileSource = std::variant<std::filesystem::path, SharedBytes>;

struct ResendSource {
  FileSource source;
  platform::MonoTime registered_at{};
  WeakSession session;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunks = 0;  // the transfer's chunk count; later indexes are never read
  bool acknowledged = false;
};

// True when both handles lead to the same queue and it is still open.
bool same_session(const WeakSession& weak, const SessionSender& session);

// False when the id already has a route; the given queue end is then dropped.
bool register_ack_route(std::uint32_t id, AckSender acks, const SessionSender& session);
void unregister_ack_route(std::uint32_t id);

// Removes the route when the send ends in any way.
class AckRouteGuard {
 public:
  explicit AckRouteGuard(std::uint32_t id) : id_(id) {}
  AckRouteGuard(const AckRouteGuard&) = delete;
  AckRouteGuard& operator=(const AckRouteGuard&) = delete;
  ~AckRouteGuard() { unregister_ack_route(id_); }

 private:
  std::uint32_t id_;
};

// A FileAck that came over `came_over`, handed to the send it belongs to.
void on_ack(const SessionSender& came_over, std::uint32_t id, std::uint32_t got, std::uint32_t high,
            std::vector<std::uint32_t> missing);

// Stores the source under the id (replacing an older entry), first pruning
// entries 600 s old or more and those whose session is gone.
void remember_source(std::uint32_t id, FileSource source, std::uint64_t chunk_size, std::uint32_t chunks,
                     bool acknowledged,
                     const SessionSender& session, platform::MonoTime now = platform::MonoClock::now());
// Lets go of an entry's source and session handle.
void forget_source(ResendSource&& entry);
// A copy of the entry for the id, if one is kept (the source is shared, not copied).
std::optional<ResendSource> find_source(std::uint32_t id);

}  // namespace kestrune::app::file_send
