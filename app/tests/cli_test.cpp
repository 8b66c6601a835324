#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.hpp"

namespace kestrune::app {
namespace {

using Args = std::vector<std::string>;

TEST(ParseCli, Table) {
  struct Case {
    Args args;
    std::optional<AutoConnectTarget> want;
  };
  const Case cases[] = {
      {{"kestrune"}, std::nullopt},
      {{"kestrune", "--connect", "123456789"}, AutoConnectTarget{"123456789", "", "remote", false}},
      {{"kestrune", "--connect", "123456789", "--mode", "GAME"}, AutoConnectTarget{"123456789", "", "game", false}},
      {{"kestrune", "--connect", "h", "--mode", "gAmE"}, AutoConnectTarget{"h", "", "game", false}},
      {{"kestrune", "--connect", "h", "--mode", "games"}, AutoConnectTarget{"h", "", "remote", false}},
      {{"kestrune", "--connect", "h", "--mode", "gam"}, AutoConnectTarget{"h", "", "remote", false}},
      {{"kestrune", "--connect", "h", "--mode", "remote"}, AutoConnectTarget{"h", "", "remote", false}},
      // --connect last: no value, no target.
      {{"kestrune", "--connect"}, std::nullopt},
      {{"kestrune", "--mode", "game", "--connect"}, std::nullopt},
      // A value that looks like an option is looked at as one too.
      {{"kestrune", "--connect", "--mode", "game"}, AutoConnectTarget{"--mode", "", "game", false}},
      {{"kestrune", "--connect", "--nofullscreen"}, AutoConnectTarget{"--nofullscreen", "", "remote", true}},
      // Only the first occurrence with a value counts.
      {{"kestrune", "--connect", "a", "--connect", "b"}, AutoConnectTarget{"a", "", "remote", false}},
      {{"kestrune", "--mode", "game", "--mode", "remote", "--connect", "a"}, AutoConnectTarget{"a", "", "game", false}},
      {{"kestrune", "--connect", "a", "--connect-pw", "p1", "--connect-pw", "p2"},
       AutoConnectTarget{"a", "p1", "remote", false}},
      // --mode as the last argument is ignored.
      {{"kestrune", "--connect", "a", "--mode"}, AutoConnectTarget{"a", "", "remote", false}},
      // A password without a target is no target.
      {{"kestrune", "--connect-pw", "secret"}, std::nullopt},
      {{"kestrune", "--no-fullscreen", "--connect", "a"}, AutoConnectTarget{"a", "", "remote", true}},
      {{"kestrune", "--nofullscreen", "--connect", "a"}, AutoConnectTarget{"a", "", "remote", true}},
      // Exact, case-sensitive option names; the program path is examined too.
      {{"kestrune", "--CONNECT", "a"}, std::nullopt},
      {{"--connect", "a"}, AutoConnectTarget{"a", "", "remote", false}},
      {{"kestrune", "--connect=a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cli(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CliLaunchSlot, OnlyTheFirstWriteCounts) {
  OnceSlot<std::optional<AutoConnectTarget>> slot;
  EXPECT_FALSE(slot.get().has_value());
  // An absent target is a write as well.
  EXPECT_TRUE(slot.set(std::nullopt));
  EXPECT_FALSE(slot.set(AutoConnectTarget{"a", "", "remote", false}));
  ASSERT_TRUE(slot.get().has_value());
  EXPECT_FALSE(slot.get()->has_value());
}

}  // namespace
}  // namespace kestrune::app
