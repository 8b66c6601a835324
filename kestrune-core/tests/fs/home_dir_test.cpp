// The one home-folder rule, behind the config folders and the browsed home.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::core::fs {
namespace {

TEST(HomeDir, HomeThenUserProfileAbsoluteOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> home;
  } cases[] = {
      {{{kHomeEnv, "/home/u"}, {kUserProfileEnv, "/profile"}}, "/home/u"},
      {{{kUserProfileEnv, "/profile"}}, "/profile"},
      // A set but unusable HOME does not fall back.
      {{{kHomeEnv, ""}, {kUserProfileEnv, "/profile"}}, std::nullopt},
      {{{kHomeEnv, "rel"}, {kUserProfileEnv, "/profile"}}, std::nullopt},
      {{{kUserProfileEnv, "rel"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto got = home_dir(env);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.home);
    // The config folder stands on the same rule.
    EXPECT_EQ(config_dir(env).has_value(), c.home.has_value());
  }
}

}  // namespace
}  // namespace kestrune::core::fs
