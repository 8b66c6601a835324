#pragma once
// Node-internal: sessions accepted from a Hello, waiting for the accept loop.
// A queued session does not hold the node: the node owns the queue, so a
// strong reference there would keep a node whose queue nobody drains alive
// for ever. When the node goes, the queued sessions go with it and their
// guards find nothing left to remove.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/channel.hpp"

namespace kestrune::core::connection {

inline constexpr std::size_t kIncomingCapacity = 64;

class QueuedSession {
 public:
  // Implicit, so the handshake code queues the sessions it makes as they are.
  QueuedSession(Session session);  // NOLINT(google-explicit-constructor)
  // Taken out of the queue: the node holds again.
  Session attach(std::shared_ptr<Node> node) &&;

 private:
  Session session_;
};

class IncomingQueue {
 public:
  IncomingQueue();

  // Put without waiting; a session that is not taken goes at once, and its
  // guard frees its entry.
  runtime::TrySend offer(Session session);
  // One reader at a time; none once closed and drained.
  boost::asio::awaitable<std::optional<Session>> next(std::shared_ptr<Node> node);
  // Nothing is queued from now on; the waiting sessions go.
  void close();

 private:
  runtime::Sender<QueuedSession> tx_;
  // One reader of the queue at a time; held across its wait.
  runtime::AsyncMutex reader_async_lock_;
  runtime::Receiver<QueuedSession> rx_;
};

}  // namespace kestrune::core::connection
