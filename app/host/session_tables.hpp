#pragma once
// The host's other per-session tables, each behind its own lock and shared
// by reference count: the kick table (what disconnect_peer fires), the
// sender table (a sender of each session's outbound data queue) and the
// peer profile table (what a peer reported about itself).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "app/state/locked.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"

namespace kestrune::app::host {

// The kick carries no value: sending it or dropping its sender both end the session.
struct Kick {};
using KickSender = core::runtime::OneshotSender<Kick>;
using KickReceiver = core::runtime::OneshotReceiver<Kick>;

using OutboundSender = core::runtime::Sender<core::service::wire::DataMsg>;
using OutboundReceiver = core::runtime::Receiver<core::service::wire::DataMsg>;

struct KickEntry {
  std::string peer;
  KickSender kick;
};

// Each part absent until the peer sends it; a name sent empty is "".
struct PeerProfile {
  std::optional<std::string> name;
  std::optional<std::string> picture;  // a data URL
};

// A map behind one lock, held for one map operation and never across a wait.
template <class K, class V>
class SharedTable {
 public:
  void insert(K key, V value) {
    std::scoped_lock lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  // Takes the entry out (its value is dropped by the caller, outside the lock).
  template <class Q>
  std::optional<V> take(const Q& key) {
    std::scoped_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    map_.erase(it);
    return v;
  }
  template <class Q>
  bool contains(const Q& key) const {
    std::scoped_lock lock(mu_);
    return map_.find(key) != map_.end();
  }
  std::size_t size() const {
    std::scoped_lock lock(mu_);
    return map_.size();
  }
  template <class F>
  auto with(F&& f) {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(map_);
  }
  template <class F>
  auto with(F&& f) const {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(map_));
  }

 private:
  mutable std::mutex mu_;  // guards map_
  std::unordered_map<K, V> map_;
};

struct KickTable : SharedTable<std::uint64_t, KickEntry> {
  // disconnect_peer: the entry goes and its kick fires; false without one.
  bool fire(std::uint64_t sid);
};
struct SenderTable : SharedTable<std::uint64_t, OutboundSender> {};
struct PeerProfileTable : SharedTable<std::string, PeerProfile> {};

// What the host needs to restart a session's stream on another road: its
// restream queue and the request of its stream while that runs on ffmpeg.
struct RestreamEntry {
  core::runtime::Sender<core::service::wire::StreamReq> restream;
  std::shared_ptr<state::Locked<std::optional<core::service::wire::StreamReq>>> last_ffmpeg_request;
};
struct RestreamTable : SharedTable<std::uint64_t, RestreamEntry> {};
// Process-wide: every session whose stream is made, until its clean-up.
// Inline, so its readers need nothing else of the session code.
inline RestreamTable& restream_table() {
  static RestreamTable table;
  return table;
}
// The id text each peer label announced.
struct PeerClientIds : SharedTable<std::string, std::string> {};

inline constexpr std::size_t kChatLogLimit = 500;
// A peer may send 16 MiB texts; 500 of those must not be held.
inline constexpr std::size_t kChatTextLimit = 64 * 1024;

struct ChatEntry {
  std::string peer;
  std::string text;
  std::uint8_t direction = 0;  // 0 from the peer, 1 from the host's user
  friend bool operator==(const ChatEntry&, const ChatEntry&) = default;
};

// The chat of every session in arrival order, the newest kChatLogLimit kept.
class ChatLog {
 public:
  // Keeps the entry with its text cut to kChatTextLimit bytes at a character
  // boundary; returns the text as kept.
  std::string append_chat(std::string peer, std::string text, std::uint8_t direction);
  std::vector<ChatEntry> entries() const;

 private:
  mutable std::mutex mu_;  // guards log_; held for one append or one copy
  std::deque<ChatEntry> log_;
};

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_text_at(std::string_view text, std::size_t limit);

}  // namespace kestrune::app::host
