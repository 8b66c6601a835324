#pragma once
// Node-internal: sessions accepted from a Hello, waiting for the accept loop.
// A queued session does not hold the node: the node owns the queue, so a
// strong reference there would keep a node whose queue nobody drains alive
// for ever. When the node goes, the queued sessions go with it and their
// guards find nothing left to remove.
//
// A session that waits longer than kUnclaimedSessionLimit is never handed
// out: nobody took the caller in, so its admission slot is given back (see
// take_unclaimed).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::connection {

inline constexpr std::size_t kIncomingCapacity = 64;
inline constexpr std::chrono::seconds kUnclaimedSessionLimit{10};

class QueuedSession {
 public:
  QueuedSession(Session session, platform::MonoTime queued_at);
  // Taken out of the queue: the node holds again.
  Session attach(std::shared_ptr<Node> node) &&;
  Session release() && { return std::move(session_); }
  platform::MonoTime queued_at() const { return queued_at_; }
  // Its entry left the table (room was made for a newcomer).
  bool gone() const;

 private:
  Session session_;
  platform::MonoTime queued_at_;
};

class IncomingQueue {
 public:
  explicit IncomingQueue(const platform::Clock& clock);

  // Put without waiting; a session that is not taken goes at once, and its
  // guard frees its entry. A full queue first lets go of the sessions whose
  // entries are gone.
  runtime::TrySend offer(Session session);
  // One reader at a time; none once closed and drained.
  boost::asio::awaitable<std::optional<Session>> next(std::shared_ptr<Node> node);
  // Nothing is queued from now on; the waiting sessions go.
  void close();
  // The sessions that have waited kUnclaimedSessionLimit or longer, taken
  // out; whoever holds the node's state lock removes their entries at once.
  std::vector<Session> take_unclaimed();

 private:
  const platform::Clock& clock_;
  runtime::Sender<QueuedSession> tx_;
  // One reader of the queue at a time; held across its wait.
  runtime::AsyncMutex reader_async_lock_;
  runtime::Receiver<QueuedSession> rx_;
};

}  // namespace kestrune::core::connection
