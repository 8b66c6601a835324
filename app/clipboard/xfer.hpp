#pragma once
// Which inbound transfers a pull asked for. A pull registers the transfer id
// it named in its part request; the file-receiving code of every session
// asks here whether a transfer is such a part, feeds the pull's progress,
// and hands the finished transfer to the pull that waits for it. Files the
// peer sends on its own are none of this table's business.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "app/file_send/routes.hpp"
#include "app/files/seeded_id_hash.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace kestrune::app::clipboard {

// A strong random id, never 0 (0 stands for a message without one).
inline std::uint32_t random_transfer_id(platform::RandomSource& rng = platform::os_random()) {
  for (;;) {
    const auto id = static_cast<std::uint32_t>(rng.next_u64());
    if (id != 0) return id;
  }
}

namespace xfer {

inline constexpr std::string_view kLogTarget = "kestrune_app::clipboard::xfer";
inline constexpr std::string_view kOtherSession = "clipboard: a transfer from another session, ignored";
// Late file messages of a finished or abandoned part are still known this long.
inline constexpr std::chrono::seconds kEndedKeepTime{600};

// Milliseconds since a process-wide instant fixed at the first call, plus
// one, so that 0 can mean "nothing yet".
std::uint64_t activity_now_ms();

// Written by the receiving code under the table's lock, read by the pull without it.
struct PartProgress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> last_activity{0};  // activity_now_ms() of the last report; 0: none
};

// The stored file's path, or why the part failed.
using PartOutcome = Result<std::filesystem::path, std::string>;
using OutcomeSender = core::runtime::OneshotSender<PartOutcome>;
using OutcomeReceiver = core::runtime::OneshotReceiver<PartOutcome>;

struct LiveEntry {
  std::optional<std::uint64_t> expected_size;  // absent for the list of files
  OutcomeSender done;
  std::filesystem::path folder;
  std::string name;
  file_send::WeakSession session;  // the session the request went out on
  std::shared_ptr<PartProgress> progress;
  std::uint64_t limit = 0;
};

struct EndedEntry {
  platform::MonoTime ended_at{};
};

enum class DeliveryKind : std::uint8_t { Taken, Ended, NotMine };
struct Delivery {
  DeliveryKind kind = DeliveryKind::NotMine;
  std::optional<LiveEntry> entry;  // Taken only
};

class TransferTable;

// Held by a pull while it waits for one part; dropping it ends the entry
// and then closes the outcome channel.
class TransferGuard {
 public:
  TransferGuard(TransferTable& table, std::uint32_t id, std::shared_ptr<PartProgress> progress,
                OutcomeReceiver done)
      : progress(std::move(progress)), done(std::move(done)), id(id), table_(&table) {}
  TransferGuard(TransferGuard&& o) noexcept
      : progress(std::move(o.progress)), done(std::move(o.done)), id(o.id), table_(std::exchange(o.table_, nullptr)) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  ~TransferGuard();

  std::shared_ptr<PartProgress> progress;
  OutcomeReceiver done;
  std::uint32_t id = 0;

 private:
  TransferTable* table_;
};

class TransferTable {
 public:
  explicit TransferTable(const platform::Clock& clock = platform::system_clock());

  // A Live entry under `id`, replacing whatever was there.
  TransferGuard register_transfer(const file_send::SessionSender& session, std::uint32_t id,
                                  std::filesystem::path folder, std::string name,
                                  std::optional<std::uint64_t> expected_size, std::uint64_t limit);
  // A Live entry becomes Ended; anything else stays as it is.
  void end(std::uint32_t id);
  // The same, only while the Live entry is the one with this progress: a
  // guard of a replaced attempt must not end the attempt that replaced it.
  void end_own(std::uint32_t id, const PartProgress* own);
  // Whether a pull asked for the transfer (or did and stopped); records the
  // progress of a Live one. Neither purges nor creates anything.
  bool owns_transfer(std::uint32_t id, std::uint64_t received);
  // The finished transfer `id` that came in over `came_over`.
  Delivery deliver_part(const file_send::SessionSender& came_over, std::uint32_t id);

  // For tests: whether the id has an entry, and of which kind.
  enum class State : std::uint8_t { Missing, Live, Ended };
  State state_of(std::uint32_t id);

 private:
  void purge_locked();

  const platform::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::variant<LiveEntry, EndedEntry>, files::SeededIdHash> map_;
};

// The process's table and its operations.
TransferTable& table();
inline TransferGuard register_transfer(const file_send::SessionSender& session, std::uint32_t id,
                                       std::filesystem::path folder, std::string name,
                                       std::optional<std::uint64_t> expected_size, std::uint64_t limit) {
  return table().register_transfer(session, id, std::move(folder), std::move(name), expected_size, limit);
}
inline void end(std::uint32_t id) { table().end(id); }
inline bool owns_transfer(std::uint32_t id, std::uint64_t received) { return table().owns_transfer(id, received); }
inline Delivery deliver_part(const file_send::SessionSender& came_over, std::uint32_t id) {
  return table().deliver_part(came_over, id);
}

}  // namespace xfer
}  // namespace kestrune::app::clipboard
