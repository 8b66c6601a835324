// The viewer's wording of a failed connect to a device id.

#include <gtest/gtest.h>

#include "app/i18n/tr.hpp"
#include "app/viewer/connect_error_text.hpp"

namespace kestrune::app::viewer {
namespace {

namespace ce = core::connection::connect_error;
using core::connection::ConnectError;

// The key flag picks the prefix of an identity change: IDENTITY_CHANGED without an account key,
// HOST_KEY_MISMATCH with one. The id after it comes from the target argument, while an unreachable
// target is worded with the error's own id, ungrouped.
TEST(ViewerConnectErrorText, SecurityRefusalsGetTheirOwnTexts) {
  const std::string downgrade(i18n::tr("err.downgrade"));
  // rfind from position 0 is a starts-with check. It pins the table's text first, because the
  // downgrade cases below compare against the same lookup and would agree with any text it gave.
  ASSERT_EQ(downgrade.rfind("This device answered with an old, less safe protocol", 0), 0u);
  struct Case {
    const char* name;
    ConnectError error;
    // The id that was asked for, which can differ from the one inside the error.
    std::uint32_t target;
    bool account_key;
    std::string text;
  };
  const Case cases[] = {
      {"pinned key changed", ce::IdentityChanged{100000007}, 100000007, false, "IDENTITY_CHANGED:100 000 007"},
      {"account key differs", ce::IdentityChanged{100000007}, 100000007, true, "HOST_KEY_MISMATCH:100 000 007"},
      {"the target's id wins over the error's", ce::IdentityChanged{555555555}, 123456789, false,
       "IDENTITY_CHANGED:123 456 789"},
      {"zeros kept in the groups", ce::IdentityChanged{0}, 100000005, true, "HOST_KEY_MISMATCH:100 000 005"},
      {"a target outside the nine digits", ce::IdentityChanged{1}, 42, false, "IDENTITY_CHANGED:42"},
      {"downgrade with a pin", ce::Downgrade{100000007}, 100000007, false, downgrade},
      {"downgrade with an account key", ce::Downgrade{1}, 999999999, true, downgrade},
      {"relay time-out unchanged", ce::RelayTimeout{}, 123456789, true, "relay did not respond (is it reachable?)"},
      {"unreachable keeps the error's plain id", ce::TargetUnreachable{123456789}, 100000007, false,
       "target 123456789 could not be reached via the relay"},
      {"auth wanted", ce::RelayAuthRequired{false, true}, 123456789, false,
       "relay requires authentication (password: false, 2FA: true)"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error_text(c.error, c.target, c.account_key), c.text) << c.name;
}

TEST(ViewerConnectErrorText, NoSpaceAfterTheColonAndTheNodesOwnDowngradeText) {
  const std::string text = connect_error_text(ce::IdentityChanged{}, 123456789, false);
  // The size has to be settled first, since the checks below read the character just past the
  // prefix.
  ASSERT_GT(text.size(), kIdentityChangedPrefix.size());
  EXPECT_EQ(text.substr(0, kIdentityChangedPrefix.size()), kIdentityChangedPrefix);
  // The first digit of 123 456 789 follows the prefix directly, so a reader can cut the text at
  // the prefix length without trimming.
  EXPECT_EQ(text[kIdentityChangedPrefix.size()], '1');
  // The node's own wording of a downgrade is the English sentence, not the table's.
  EXPECT_NE(core::connection::connect_error_text(ce::Downgrade{7}), i18n::tr("err.downgrade"));
  // An I/O error comes through as the bare message of its code, with no prefix and no id.
  EXPECT_EQ(connect_error_text(ce::Io{std::make_error_code(std::errc::network_unreachable)}, 123456789, false),
            std::make_error_code(std::errc::network_unreachable).message());
}

TEST(ViewerConnectErrorText, GroupedIdsAtTheEdgesOfNineDigits) {
  struct Case {
    std::uint32_t target;
    bool account_key;
    std::string text;
  };
  // Grouping applies from 100000000 to 999999999 inclusive. One step outside, 99999999 and
  // 1000000000 are written as plain digits, and so is 0. Inside the range each group keeps its
  // zeros: 305004009 becomes 305 004 009, not 305 4 9.
  const Case cases[] = {
      {305004009, false, "IDENTITY_CHANGED:305 004 009"},
      {305004009, true, "HOST_KEY_MISMATCH:305 004 009"},
      {100000000, true, "HOST_KEY_MISMATCH:100 000 000"},
      {999999999, false, "IDENTITY_CHANGED:999 999 999"},
      {99999999, false, "IDENTITY_CHANGED:99999999"},
      {1000000000, true, "HOST_KEY_MISMATCH:1000000000"},
      {0, false, "IDENTITY_CHANGED:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_error_text(ce::IdentityChanged{c.target}, c.target, c.account_key), c.text) << c.target;
  }
}

TEST(ViewerConnectErrorText, DowngradeReadsTheSameForEveryId) {
  const std::string downgrade(i18n::tr("err.downgrade"));
  // The ids run from 0 to 4294967295, the largest 32-bit value, with grouped and ungrouped ones
  // between them.
  for (const std::uint32_t id : {0u, 42u, 100000005u, 123456789u, 4294967295u}) {
    for (const bool account_key : {false, true}) {
      EXPECT_EQ(connect_error_text(ce::Downgrade{id}, id, account_key), downgrade) << id;
      // Here the target differs from the error's id as well, so neither id nor the key flag may
      // leak into the text.
      EXPECT_EQ(connect_error_text(ce::Downgrade{id}, 7, account_key), downgrade) << id;
    }
  }
}

}  // namespace
}  // namespace kestrune::app::viewer
