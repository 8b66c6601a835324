// The authorised-device table, its guard's release through the session's
// clean-up, and the disconnect and view-only commands over the host tables.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "app/auth/membership.hpp"
#include "app/auth/same_device.hpp"
#include "app/host/session_cleanup.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/state/app_state.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::auth {
namespace {

using namespace std::chrono_literals;
using host::Preauthorization;

// Follows a device through the membership table by way of its sessions: a full authentication is
// recorded, further sessions join, and they leave or are revoked. What counts in the end is
// check(), which asks whether a new session of the device may skip authentication and combines the
// registry, the table and the clock. Time moves only when a test advances the manual clock, so
// limits can be hit to the second. The disconnect and view-only commands are then run over the
// same table together with the host's own tables.
DeviceKey key_of(std::uint8_t b) {
  DeviceKey k{};
  k.fill(b);
  return k;
}

class Membership : public ::testing::Test {
 protected:
  Membership() {
    clock_.advance(1000s);
    st_ = state::AppState::create();
  }
  Preauthorization check(const DeviceKey& k) {
    return host::same_device_preauthorized(k, *st_->session_registry, table_, clock_);
  }
  void register_session(std::uint64_t sid, bool view_only) {
    st_->session_registry->insert(sid, host::new_registry_entry("10.0.0.1:1", 1, view_only, false));
  }

  // Declared before table_, which is built from it and is destroyed first.
  platform::sim::ManualClock clock_;
  DeviceMembership table_{clock_};
  std::shared_ptr<state::AppState> st_;
};

TEST_F(Membership, RecordJoinLeaveAndTheNinetySecondWindow) {
  const auto a = key_of(1);
  table_.record(a, 1, false);
  EXPECT_EQ(check(a), Preauthorization::WithControl);
  // A pre-authorised session joins without moving the window.
  clock_.advance(60s);
  table_.join(a, 2, false);
  // Both sessions leave, the one that authenticated and the one that joined. The device entry goes
  // with the last of them, but the recent authentication is kept apart and still counts.
  table_.leave(a, 1);
  table_.leave(a, 2);
  EXPECT_EQ(table_.device_count(), 0u) << "no device stays with no sessions";
  EXPECT_EQ(check(a), Preauthorization::WithControl) << "89 s after the full authentication";
  // 60 s and 29 s make 89 s, the last full second inside the window.
  clock_.advance(29s);
  EXPECT_EQ(check(a), Preauthorization::WithControl);
  // At exactly 90 s the window is closed. Had the join at 60 s restarted it, the authentication
  // would be only 30 s old here and still count.
  clock_.advance(1s);
  EXPECT_EQ(check(a), Preauthorization::No) << "90 s after it, the join did not extend it";
  // Leaving what is not there changes nothing.
  table_.leave(a, 5);
  table_.leave(key_of(9), 1);
  EXPECT_EQ(table_.device_count(), 0u);
}

TEST_F(Membership, RevokeTakesTheWholeDevice) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  table_.record(a, 1, false);
  table_.join(a, 2, false);
  table_.record(b, 3, true);
  // Names session 2 only, but the table finds the device behind it and drops session 1 and the
  // recent authentication too. Device b is untouched.
  table_.revoke(2);
  EXPECT_FALSE(table_.member_view_only(a, 1));
  EXPECT_FALSE(table_.has_recent(a));
  EXPECT_EQ(check(a), Preauthorization::No) << "a third session of the device must authenticate";
  EXPECT_EQ(check(b), Preauthorization::ViewOnly);
  // An unknown session changes nothing; the one device left is b.
  table_.revoke(42);
  EXPECT_EQ(table_.device_count(), 1u);
}

TEST_F(Membership, DowngradeDropsTheRecentAuthentication) {
  const auto a = key_of(1);
  table_.record(a, 1, false);
  // The recent authentication has to go as well: it was made with control, and a new session could
  // otherwise use it to get round the downgrade.
  table_.downgrade(1);
  EXPECT_EQ(table_.member_view_only(a, 1), true);
  EXPECT_FALSE(table_.has_recent(a));
  // The session ends: nothing of the device is left to pre-authorise.
  table_.leave(a, 1);
  // Compare the first test, where a plain leave within 90 s still pre-authorises.
  EXPECT_EQ(check(a), Preauthorization::No);
}

TEST_F(Membership, TheCleanUpReleasesTheGuard) {
  const auto a = key_of(1);
  auto shared = std::make_shared<DeviceMembership>(clock_);
  shared->record(a, 7, false);
  {
    host::SessionCleanupParts parts;
    parts.sid = 7;
    parts.membership = host::MembershipRecord{a, 7, shared};
    // Nothing is called on it: its destructor at the end of the block does the release.
    host::SessionCleanup cleanup(std::move(parts));
  }
  EXPECT_FALSE(shared->member_view_only(a, 7));
  // The clean-up is a leave, not a revoke, so a reconnect within the window stays possible.
  EXPECT_TRUE(shared->has_recent(a));
}

TEST_F(Membership, DisconnectPeerRevokesThenKicks) {
  const auto a = key_of(1);
  table_.record(a, 1, false);
  table_.join(a, 2, false);
  auto [tx1, rx1] = core::runtime::make_oneshot<host::Kick>();
  auto [tx2, rx2] = core::runtime::make_oneshot<host::Kick>();
  st_->kick_table->insert(1, host::KickEntry{"p", std::move(tx1)});
  st_->kick_table->insert(2, host::KickEntry{"p", std::move(tx2)});
  // Acts at two widths: the kick goes to session 1 alone, while the membership is revoked for the
  // whole device. Session 2 runs on but can no longer vouch for a new session.
  disconnect_peer(*st_, table_, 1);
  EXPECT_TRUE(rx1.try_receive().has_value()) << "the kick fired";
  EXPECT_FALSE(rx2.try_receive().has_value()) << "the other session keeps running";
  EXPECT_FALSE(st_->kick_table->contains(1));
  EXPECT_EQ(table_.device_count(), 0u);
  // An unknown sid changes nothing.
  disconnect_peer(*st_, table_, 99);
  EXPECT_TRUE(st_->kick_table->contains(2));
}

TEST_F(Membership, DisconnectAllEmptiesEverything) {
  // The first call runs on empty tables and must do nothing.
  disconnect_all_peers(*st_, table_);
  EXPECT_EQ(table_.device_count(), 0u);
  table_.record(key_of(1), 1, false);
  auto [tx, rx] = core::runtime::make_oneshot<host::Kick>();
  st_->kick_table->insert(1, host::KickEntry{"p", std::move(tx)});
  disconnect_all_peers(*st_, table_);
  EXPECT_TRUE(rx.try_receive().has_value());
  EXPECT_EQ(st_->kick_table->size(), 0u);
  EXPECT_EQ(table_.device_count(), 0u);
  EXPECT_FALSE(table_.has_recent(key_of(1)));
}

TEST_F(Membership, SetViewOnly) {
  const auto a = key_of(1);
  EXPECT_FALSE(set_view_only(*st_, table_, 5, true)) << "the session is not connected";
  register_session(5, false);
  table_.record(a, 5, false);
  auto [tx, rx] = core::runtime::make_channel<core::service::wire::DataMsg>(4);
  st_->sender_table->insert(5, tx);
  std::vector<std::pair<std::uint64_t, bool>> audited;
  // The callback holds a reference to the local vector, so it is taken out again below before the
  // vector goes away.
  set_view_only_audit([&](std::uint64_t sid, bool on) { audited.emplace_back(sid, on); });

  struct Step {
    bool on;
    std::uint64_t revision;
  };
  // Same value: the revision stays, the notice still goes.
  for (const Step s : {Step{false, 1}, Step{true, 2}, Step{true, 2}, Step{false, 3}}) {
    ASSERT_TRUE(set_view_only(*st_, table_, 5, s.on));
    // Each notice is read at once, so the channel of 4 never fills and every step sees its own
    // message.
    auto got = rx.try_receive();
    ASSERT_TRUE(got.has_value());
    const auto* policy = std::get_if<core::service::wire::SessionPolicy>(&*got);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->view_only, s.on);
    EXPECT_EQ(policy->revision, s.revision);
  }
  set_view_only_audit({});
  // One audit entry for each call, including the two that changed nothing.
  EXPECT_EQ(audited.size(), 4u);
  // Switching off never lifts the recorded flag; the device lost its recent authentication.
  EXPECT_EQ(table_.member_view_only(a, 5), true);
  EXPECT_FALSE(table_.has_recent(a));
  // The registry's live value decides while the session is registered.
  EXPECT_EQ(check(a), Preauthorization::WithControl);

  // A saturated revision stays at the top.
  auto e = host::new_registry_entry("p", 1, false, false);
  e.revision = std::numeric_limits<std::uint64_t>::max();
  st_->session_registry->insert(6, e);
  // This is a real change and would add one; wrapping to 0 would make the newest policy look like
  // the oldest.
  EXPECT_EQ(st_->session_registry->set_view_only_revision(6, true), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kestrune::app::auth
