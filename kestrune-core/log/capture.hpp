#pragma once
// Records every log record (all levels, all targets, filter or not) while it
// lives, so tests can assert exact messages:
//
//   log::CaptureSink cap;
//   run_the_thing();
//   EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, kMessage, {{"peer", "abc"}}));

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune-core/log/log.hpp"

namespace kestrune::core::log {

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  bool outside = false;  // written through write_outside

  std::optional<std::string> field(std::string_view key) const;
};

class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // A record with this level, target and message whose fields include every given one.
  bool contains(Level level, std::string_view target, std::string_view message, Fields fields = {}) const;
  std::size_t count(Level level, std::string_view target, std::string_view message) const;
  std::optional<Record> find(Level level, std::string_view target, std::string_view message) const;
  // Records of one target, in order.
  std::vector<Record> of_target(std::string_view target) const;
  void clear();
  // Every record as "LEVEL target: message k=v", one a line (for test failure output).
  std::string dump() const;

  void add(Record record);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace kestrune::core::log
