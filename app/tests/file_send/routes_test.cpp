/*
 * Checks the two lookups the file sender keeps by transfer id: the route that leads an incoming
 * ack report to the send waiting for it, and the remembered source that a later resend reads from.
 * Both entries are tied to the session they were made for, and an entry counts for nothing once
 * that session has ended. The entries live outside the tests, so each test uses ids of its own and
 * removes its routes, or lets a late registration prune its sources.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/file_send/routes.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::file_send {
namespace {

namespace log = core::log;

using RoutesMsg = wire::DataMsg;

TEST(FileSendRoutes, AnAckOverAnotherSessionIsIgnoredWithAWarning) {
  auto [session_a, rx_a] = core::runtime::make_channel<RoutesMsg>(8);
  auto [session_b, rx_b] = core::runtime::make_channel<RoutesMsg>(8);
  auto [acks, reports] = core::runtime::make_unbounded_channel<AckReport>();
  const std::uint32_t id = 0x5e1d0001;
  ASSERT_TRUE(register_ack_route(id, acks, session_a));
  // Removes the route when the test returns, also after a failed ASSERT, so the id is free again.
  AckRouteGuard guard(id);

  log::CaptureSink cap;
  // The id is known but belongs to session_a, so the report is dropped and the warning is its only
  // trace.
  on_ack(session_b, id, 7, 6, {});
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kAckOtherSession, {{"id", id}})) << cap.dump();
  EXPECT_FALSE(reports.try_receive().has_value());

  // An unknown id: dropped without a word.
  cap.clear();
  on_ack(session_a, id + 1, 7, 6, {});
  EXPECT_TRUE(cap.of_target(kLogTarget).empty());

  // The same id over its own session: the numbers and the list come through unchanged, so the
  // drops above were not caused by a dead route.
  on_ack(session_a, id, 7, 6, {2, 3});
  auto got = reports.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->got, 7u);
  EXPECT_EQ(got->high, 6u);
  EXPECT_EQ(got->missing, (std::vector<std::uint32_t>{2, 3}));
}

TEST(FileSendRoutes, AnAckAfterItsSessionEndedIsIgnored) {
  auto [acks, reports] = core::runtime::make_unbounded_channel<AckReport>();
  const std::uint32_t id = 0x5e1d0002;
  {
    auto [session, rx] = core::runtime::make_channel<RoutesMsg>(8);
    ASSERT_TRUE(register_ack_route(id, acks, session));
    const WeakSession weak(session);
    EXPECT_TRUE(same_session(weak, session));
    rx.close();  // the session's queue is gone
    // The very same sender handle no longer matches: an ended session is refused even when the
    // handles are equal.
    EXPECT_FALSE(same_session(weak, session));
    log::CaptureSink cap;
    on_ack(session, id, 1, 0, {});
    EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kAckOtherSession, {{"id", id}}));
  }
  EXPECT_FALSE(reports.try_receive().has_value());
  unregister_ack_route(id);
}

TEST(FileSendRoutes, AWeakHandleKeepsNothingOpen) {
  auto [session, rx] = core::runtime::make_channel<RoutesMsg>(8);
  const WeakSession weak(session);
  // The handle from lock() dies with this statement. Held any longer, it would be a real sender
  // and keep the channel open below.
  EXPECT_TRUE(static_cast<bool>(weak.lock()));
  { auto dropped = std::move(session); }
  EXPECT_TRUE(rx.drained());  // the last real sender went: closed
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(static_cast<bool>(weak.lock()));
}

TEST(FileSendRoutes, ASecondRegistrationOfAnIdIsRefusedUntilTheFirstIsGone) {
  auto [session, rx] = core::runtime::make_channel<RoutesMsg>(8);
  auto [first, first_rx] = core::runtime::make_unbounded_channel<AckReport>();
  auto [second, second_rx] = core::runtime::make_unbounded_channel<AckReport>();
  const std::uint32_t id = 0x5e1d0003;
  {
    ASSERT_TRUE(register_ack_route(id, first, session));
    AckRouteGuard guard(id);
    EXPECT_FALSE(register_ack_route(id, second, session));
    // The refused registration must not have replaced the first route, so the report still reaches
    // first_rx.
    on_ack(session, id, 1, 0, {});
    EXPECT_TRUE(first_rx.try_receive().has_value());
    EXPECT_FALSE(second_rx.try_receive().has_value());
  }
  ASSERT_TRUE(register_ack_route(id, second, session));
  on_ack(session, id, 1, 0, {});
  EXPECT_TRUE(second_rx.try_receive().has_value());
  unregister_ack_route(id);
}

TEST(FileSendRoutes, OldSourcesAndThoseOfEndedSessionsArePrunedByTheNextRegistration) {
  // The time of each registration is passed in, so ages can be set without sleeping.
  const auto t0 = platform::MonoTime{} + std::chrono::hours(100);
  auto [session, rx] = core::runtime::make_channel<RoutesMsg>(8);
  auto bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  const std::uint32_t old_id = 0x5e1d0010;
  const std::uint32_t young_id = 0x5e1d0011;
  remember_source(old_id, bytes, 2048, 1, false, session, t0);
  remember_source(young_id, std::filesystem::path("/tmp/x"), 1191, 1, true, session, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(find_source(old_id).has_value());
  EXPECT_EQ(bytes.use_count(), 2);  // shared, never copied

  remember_source(0x5e1d0012, bytes, 2048, 1, false, session, t0 + std::chrono::seconds(599));
  EXPECT_TRUE(find_source(old_id).has_value()) << "599 s old is still kept";
  // Each registration prunes by its own time. At t0 + 600 s the old source is exactly 600 s old
  // and goes, while the young one, stored a second later, is 599 s old and stays.
  remember_source(0x5e1d0012, bytes, 2048, 1, false, session, t0 + std::chrono::seconds(600));
  EXPECT_FALSE(find_source(old_id).has_value()) << "600 s old is pruned";
  const auto young = find_source(young_id);
  ASSERT_TRUE(young.has_value());
  EXPECT_EQ(young->chunk_size, 1191u);
  EXPECT_TRUE(young->acknowledged);

  auto [other, other_rx] = core::runtime::make_channel<RoutesMsg>(8);
  other_rx.close();
  remember_source(0x5e1d0013, bytes, 2048, 1, false, other, t0 + std::chrono::seconds(601));
  ASSERT_TRUE(find_source(0x5e1d0013).has_value());
  // The entry is one second old here, so its age cannot be what removes it.
  remember_source(0x5e1d0014, bytes, 2048, 1, false, session, t0 + std::chrono::seconds(602));
  EXPECT_FALSE(find_source(0x5e1d0013).has_value()) << "its session is gone";
  EXPECT_TRUE(find_source(0x5e1d0014).has_value());

  // Leave nothing behind for other tests: a far later registration prunes all.
  rx.close();
  remember_source(0x5e1d0015, bytes, 2048, 1, false, other, t0 + std::chrono::hours(1));
}

}  // namespace
}  // namespace kestrune::app::file_send
