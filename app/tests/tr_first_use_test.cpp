// Its own binary's first use of tr happens here, from eight threads at once;
// gtest runs this test in a death-test child so the table is still unbuilt.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/i18n/tr.hpp"

namespace kestrune::app::i18n {
namespace {

TEST(TrDeathTest, EightThreadsAtFirstUseShareOneTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style re-executes the binary, so the child starts with no table.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<const char*> seen(kThreads);
        std::vector<const char*> missed(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = tr("tray.quit").data();
            missed[i] = tr("first.use.miss").data();
          });
        }
        for (auto& t : threads) t.join();
        bool same = true;
        for (int i = 0; i < kThreads; ++i) same = same && seen[i] == seen[0] && missed[i] == missed[0];
        std::exit(same && std::string_view(seen[0]).substr(0, 4) == "Quit" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::app::i18n
