// The handler contexts start as the handlers expect: no earlier restart,
// a viewer that does not record, empty transfer tables, and a sender of
// their own that keeps the outbound queue open.

#include <gtest/gtest.h>

#include "app/host/handler_contexts.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::host {
namespace {

TEST(HandlerContextsTest, StartValuesAndOwnSenders) {
  auto [tx, rx] = core::runtime::make_channel<core::service::wire::DataMsg>(4);
  auto registry = std::make_shared<SessionRegistry>();
  const platform::MonoTime now = platform::MonoTime{} + std::chrono::seconds(42);

  auto files = file_receive_context({}, "peer", tx, 7);
  auto rec = recording_context({}, "peer", 7, now);
  auto restart = restart_context({}, "peer", tx, registry, 7);
  auto guard = file_guard({}, "peer", tx, nullptr, 7);

  EXPECT_TRUE(files.transfers.transfers.empty());
  EXPECT_TRUE(files.transfers.progress_entries.empty());
  EXPECT_EQ(files.sid, 7u);
  EXPECT_EQ(rec.handler.cell, rec.watcher.cell);  // one shared cell, two copies
  EXPECT_FALSE(rec.handler.cell->state.recording);
  EXPECT_EQ(rec.handler.cell->state.last_start_notice, now);
  EXPECT_FALSE(rec.watcher_started);
  EXPECT_FALSE(restart.last_request.has_value());
  EXPECT_FALSE(restart.restarting->load());
  EXPECT_EQ(restart.registry, registry);
  EXPECT_EQ(guard.session->peer, "peer");
  EXPECT_EQ(guard.session->sid, 7u);

  // The queue stays open while any handler's sender lives.
  tx = OutboundSender{};
  EXPECT_FALSE(files.outbound.is_closed());
  files.outbound = OutboundSender{};
  restart.outbound = OutboundSender{};
  EXPECT_EQ(guard.outbound.try_send(core::service::wire::DataMsg{core::service::wire::Chat{"x"}}),
            core::runtime::TrySend::Sent);
  guard.outbound = OutboundSender{};
  EXPECT_TRUE(rx.try_receive().has_value());
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(HandlerContextsTest, TransferTablesAreSeededApart) {
  auto [tx, rx] = core::runtime::make_channel<core::service::wire::DataMsg>(1);
  auto a = file_receive_context({}, "p", tx, 1);
  auto b = file_receive_context({}, "p", tx, 2);
  const auto ha = a.transfers.transfers.hash_function();
  const auto hb = b.transfers.transfers.hash_function();
  const auto hp = a.transfers.progress_entries.hash_function();
  EXPECT_NE(ha(1), hb(1));
  EXPECT_NE(ha(1), hp(1));
}

}  // namespace
}  // namespace kestrune::app::host
