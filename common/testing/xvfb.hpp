#pragma once
// A private X server for one test: Xvfb on a free display number it picks
// itself (-displayfd), waited for with a bound, stopped by its pid.
//
//   auto server = testing::Xvfb::start({.width = 1920, .height = 1080});
//   if (!server) GTEST_SKIP() << server.error();
//   use((*server)->display_name());   // ":7"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/testing/child.hpp"

namespace kestrune::testing {

struct XvfbOptions {
  int width = 1280;
  int height = 720;
  int depth = 24;
  // Further server arguments ("-retro", "-extension", "MIT-SHM", ...).
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_limit{20000};
};

class Xvfb {
 public:
  // The reason in the error is worded for a skip message.
  static Result<std::unique_ptr<Xvfb>, std::string> start(const XvfbOptions& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display_name() const { return display_; }
  long pid() const { return server_.pid(); }
  // Ends the server (SIGTERM, SIGKILL when it does not go within a bound) and reaps it.
  void stop();

 private:
  explicit Xvfb(Child server) : server_(std::move(server)) {}
  Child server_;
  std::string display_;
};

}  // namespace kestrune::testing
