/*
 * Asks the host for a key frame, as a NACK list holding only 0, when the shared flag is set and
 * the caller's last request is at least a second old.
 */
#include "app/play/hold/key_request.hpp"

#include <chrono>

namespace kestrune::app::play::hold {

namespace wire = core::service::wire;

namespace {

constexpr auto kKeyRequestSpacing = std::chrono::seconds(1);

}  // namespace

boost::asio::awaitable<void> viewer_key_request(const MediaEnv& env, std::atomic<bool>* wanted,
                                                MonoTime& last_keyframe_request) {
  if (!wanted || !env.link || !wanted->load()) co_return;
  const MonoTime now = env.clock->now();
  if (now - last_keyframe_request < kKeyRequestSpacing) co_return;
  // Flag and time change before the send suspends, so a want raised meanwhile is kept for a later
  // call, and a failed send is not repeated by itself.
  wanted->store(false);
  last_keyframe_request = now;
  // Named locals only: GCC 12 mishandles temporaries inside a co_await.
  const wire::DataMsg msg{wire::MediaNack{{0}}};
  auto sent = co_await env.link->send_data(msg);
  (void)sent;
}

}  // namespace kestrune::app::play::hold
