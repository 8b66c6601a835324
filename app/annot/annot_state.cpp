/*
 * Keeps the annotation state of the sessions behind one mutex and decides when the overlays need
 * painting. Viewer messages enter through ingest, which changes a session's store and raises two
 * flags: dirty_ for news to paint, running_ for a live overlay task. That task calls snapshot
 * again and again, which ages the ink, answers stop, not due or a copy to paint, and lowers the
 * flags. The free functions at the end forward to the one instance of the process.
 */
#include "app/annot/annot_state.hpp"

#include <algorithm>
#include <chrono>

#include "app/host/session_tables.hpp"

namespace kestrune::app::annot {

std::string_view write_ink_payload(json::Writer& w, const std::vector<OverlaySession>& inks) {
  // Written in place: a copy into an InkPayload would double a refresh's work.
  w.clear();
  w.begin_object();
  w.key("inks");
  json::Codec<std::vector<OverlaySession>>::write(w, inks);
  w.end_object();
  return w.str();
}

std::string ink_payload_text(const std::vector<OverlaySession>& inks) {
  json::Writer w(json::Style::Compact);
  write_ink_payload(w, inks);
  return w.take();
}

std::string sessions_payload_text(const std::vector<std::uint64_t>& sids) { return json::to_text(sids); }

bool AnnotState::ingest(std::uint64_t sid, const wire::AnnotMsg& msg, std::string_view peer,
                        host::PeerProfileTable* names, platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  // The index operator creates the session's store at its first message, so the session is listed
  // from then on even when apply reports no change.
  const bool changed = store_[sid].apply(msg, now);
  if (!changed) return false;
  std::string label(peer);
  if (names) {
    // The only nested lock: the store's first, then the table's.
    names->with([&](auto& map) {
      const auto it = map.find(std::string(peer));
      if (it != map.end() && it->second.name && !it->second.name->empty()) label = *it->second.name;
    });
  }
  labels_[sid] = std::move(label);
  // Test and set happen under one lock, so of two sessions drawing at the same moment just one
  // caller is told to start the task.
  const bool start = !running_;
  running_ = true;
  dirty_ = true;
  return start;
}

SnapshotResult AnnotState::snapshot(platform::MonoTime now, platform::MonoTime last_emission) {
  std::scoped_lock lock(mu_);
  // Ageing comes before the due test, so ink that changes merely with time is painted in this very
  // call.
  for (auto& [sid, s] : store_) {
    if (s.tick(now)) dirty_ = true;
  }
  const auto since = now > last_emission ? now - last_emission : platform::MonoTime::duration::zero();
  // With no change, 500 ms after the last paint is not due and 750 ms is; a change is due at once.
  if (since < kAnnotRefresh && !dirty_) return SnapshotNotDue{};
  dirty_ = false;
  if (store_.empty()) {
    // Lowered under the lock that saw the empty store: a later ingest then answers true and a new
    // task starts, so no ink is left without a painter.
    running_ = false;
    return SnapshotStop{};
  }
  Snapshot out;
  for (const auto& [sid, s] : store_) {
    out.sids.push_back(sid);  // the map keeps them ascending
    const auto t = targets_.find(sid);
    // A session without a target or with a window capture stays in sids but gets no ink on a
    // display.
    if (t == targets_.end() || t->second.window) continue;
    OverlaySession o;
    o.sid = sid;
    if (const auto l = labels_.find(sid); l != labels_.end()) o.label = l->second;
    o.tip = s.tip();
    o.strokes = s.overlay(now);
    out.displays[t->second.display].push_back(std::move(o));
  }
  return out;
}

void AnnotState::set_stream_target(std::uint64_t sid, const wire::StreamReq& req) {
  const StreamTarget next{req.window_hwnd.has_value(), req.display_idx};
  std::scoped_lock lock(mu_);
  const auto it = targets_.find(sid);
  // Display numbers are compared for display captures alone: going from one window capture to
  // another with a different index is no news.
  if (it == targets_.end() || it->second.window != next.window || (!next.window && it->second.display != next.display)) {
    dirty_ = true;
  }
  targets_[sid] = next;
}

void AnnotState::forget_session(std::uint64_t sid) {
  std::scoped_lock lock(mu_);
  targets_.erase(sid);
  labels_.erase(sid);
  const auto it = store_.find(sid);
  if (it == store_.end()) return;
  // Without strokes nothing on screen has to vanish, so the flag stays as it is and the task may
  // notice the empty store only at the next regular refresh.
  if (!it->second.strokes().empty()) dirty_ = true;
  store_.erase(it);
}

std::vector<std::uint64_t> AnnotState::sessions() const {
  std::scoped_lock lock(mu_);
  std::vector<std::uint64_t> out;
  out.reserve(store_.size());
  for (const auto& [sid, s] : store_) out.push_back(sid);
  return out;
}

void AnnotState::clear_session(std::uint64_t sid) {
  std::scoped_lock lock(mu_);
  const auto it = store_.find(sid);
  if (it == store_.end()) return;
  if (it->second.clear_all()) dirty_ = true;
}

bool AnnotState::running() const {
  std::scoped_lock lock(mu_);
  return running_;
}

bool AnnotState::dirty() const {
  std::scoped_lock lock(mu_);
  return dirty_;
}

std::optional<StreamTarget> AnnotState::target(std::uint64_t sid) const {
  std::scoped_lock lock(mu_);
  const auto it = targets_.find(sid);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::optional<wire::AnnotationStore> AnnotState::store_of(std::uint64_t sid) const {
  std::scoped_lock lock(mu_);
  const auto it = store_.find(sid);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

AnnotState& state() {
  // Never destroyed: a session task may still end while the process exits.
  static auto* s = new AnnotState();
  return *s;
}

bool ingest(std::uint64_t sid, const wire::AnnotMsg& msg, std::string_view peer, host::PeerProfileTable* names) {
  return state().ingest(sid, msg, peer, names, platform::system_clock().now());
}

SnapshotResult snapshot(platform::MonoTime now, platform::MonoTime last_emission) {
  return state().snapshot(now, last_emission);
}

void set_stream_target(std::uint64_t sid, const wire::StreamReq& req) { state().set_stream_target(sid, req); }

void forget_session(std::uint64_t sid) { state().forget_session(sid); }

}  // namespace kestrune::app::annot
