#pragma once
// The real GTK shell on a private Xvfb, for the tests that need real windows.
// GTK starts once per process, so the server and the shell live as long as
// the process (and are stopped at its end); `missing` says why there is none.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::testing {

struct RealShell {
  RealShell() {
    auto started = kestrune::testing::Xvfb::start({.width = 1600, .height = 1000});
    if (!started) {
      missing = started.error();
      return;
    }
    server = std::move(*started);
    ::setenv("DISPLAY", server->display_name().c_str(), 1);
    // No desktop services here; the web engine keeps its files in the test's folder.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    platform::webview::set_software_painting(true);
    auto made = platform::webview::make_system_shell(false);
    if (!made) {
      missing = made.error();
      return;
    }
    shell = std::move(*made);
  }

  std::unique_ptr<kestrune::testing::Xvfb> server;
  kestrune::testing::ShortTempDir home;
  std::unique_ptr<platform::webview::Shell> shell;
  std::string missing;
};

inline RealShell& real_shell() {
  static RealShell real;
  return real;
}

}  // namespace kestrune::app::testing

// The opening of a test body on the real shell: skipped without the shell,
// or when this test already ran in this process (the shell's loop runs
// once); `gtk` names the shell and `x` an X client of its server.
#define KESTRUNE_ON_REAL_SHELL(gtk, x)                                                  \
  auto& real_shell_ = ::kestrune::app::testing::real_shell();                          \
  if (!real_shell_.shell) GTEST_SKIP() << real_shell_.missing;                          \
  static bool real_shell_ran_ = false;                                                  \
  if (std::exchange(real_shell_ran_, true)) GTEST_SKIP() << "the shell's loop runs once per process"; \
  ::kestrune::platform::webview::Shell& gtk = *real_shell_.shell;                       \
  auto x = ::kestrune::testing::XClient::connect(real_shell_.server->display_name());   \
  ASSERT_TRUE(x)
