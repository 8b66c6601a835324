/*
 * Keeps two tables keyed by transfer id, each behind its own mutex: one leads acknowledgements to
 * the queue of a running send, the other holds what a resend needs. A send adds its route, on_ack
 * pushes reports into it, and unregister_ack_route ends it. Source entries outlive the send and
 * leave when remember_source prunes or replaces them. No function here takes both locks.
 */
#include "app/file_send/routes.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "kestrune-core/log/log.hpp"

namespace kestrune::app::file_send {

namespace log = core::log;

namespace {

struct AckRoute {
  WeakSession session;
  AckSender acks;
};

struct AckRoutes {
  std::mutex mu;
  std::unordered_map<std::uint32_t, AckRoute> routes;
};

struct ResendSources {
  std::mutex mu;
  std::unordered_map<std::uint32_t, ResendSource> sources;
};

// Never destroyed: a send may still end while the process exits.
AckRoutes& ack_routes() {
  static auto* table = new AckRoutes;
  return *table;
}

ResendSources& resend_sources() {
  static auto* table = new ResendSources;
  return *table;
}

}  // namespace

bool same_session(const WeakSession& weak, const SessionSender& session) {
  return session && weak.leads_to(session);
}

bool register_ack_route(std::uint32_t id, AckSender acks, const SessionSender& session) {
  auto& t = ack_routes();
  {
    std::scoped_lock lock(t.mu);
    // Looked up first because building the AckRoute takes `acks` even when the id is taken, and
    // that temporary would then be destroyed under the lock.
    if (!t.routes.contains(id)) {
      t.routes.emplace(id, AckRoute{WeakSession(session), std::move(acks)});
      return true;
    }
  }
  return false;  // `acks` is dropped here, outside the lock
}

void unregister_ack_route(std::uint32_t id) {
  // Declared before the lock so that it is destroyed after it: the removed queue end is let go
  // with the mutex free.
  std::optional<AckRoute> gone;
  auto& t = ack_routes();
  std::scoped_lock lock(t.mu);
  auto it = t.routes.find(id);
  if (it == t.routes.end()) return;
  gone.emplace(std::move(it->second));
  t.routes.erase(it);
}

void on_ack(const SessionSender& came_over, std::uint32_t id, std::uint32_t got, std::uint32_t high,
            std::vector<std::uint32_t> missing) {
  auto& t = ack_routes();
  std::scoped_lock lock(t.mu);
  auto it = t.routes.find(id);
  if (it == t.routes.end()) return;
  if (!same_session(it->second.session, came_over)) {
    log::warn_outside(kLogTarget, kAckOtherSession, {{"id", id}});
    return;
  }
  // Unbounded, so this never waits under the lock; a closed queue drops it.
  (void)it->second.acks.try_send(AckReport{std::move(missing), got, high});
}

void forget_source(ResendSource&& entry) {
  ResendSource gone(std::move(entry));
  (void)gone;
}

void remember_source(std::uint32_t id, FileSource source, std::uint64_t chunk_size, std::uint32_t chunks,
                     bool acknowledged, const SessionSender& session, platform::MonoTime now) {
  std::vector<ResendSource> pruned;
  auto& t = resend_sources();
  {
    std::scoped_lock lock(t.mu);
    for (auto it = t.sources.begin(); it != t.sources.end();) {
      // Both times must come from the same clock: an entry registered at second 100 stays at 699
      // and goes at 700.
      const bool old = now - it->second.registered_at >= kSourceKeepTime;
      if (old || it->second.session.expired()) {
        pruned.push_back(std::move(it->second));
        it = t.sources.erase(it);
      } else {
        ++it;
      }
    }
    t.sources.insert_or_assign(id, ResendSource{std::move(source), now, WeakSession(session), chunk_size, chunks, acknowledged});
  }
  // Dropped outside the lock: a shared buffer may be large.
  for (auto& e : pruned) forget_source(std::move(e));
}

// The copy is made under the lock, so a caller can go on reading from it while the table entry is
// replaced or pruned. Age is not checked here.
std::optional<ResendSource> find_source(std::uint32_t id) {
  auto& t = resend_sources();
  std::scoped_lock lock(t.mu);
  auto it = t.sources.find(id);
  if (it == t.sources.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrune::app::file_send
