#pragma once
// "Log once per process": the first caller for a key (or a call site) gets
// true, everyone after it false.

#include <atomic>
#include <string_view>

#include "kestrune-core/log/log.hpp"

namespace kestrune::core::log {

// True the first time this key is seen in the process.
bool first_time(std::string_view key);
// Every key is new again: for tests, each of which stands for a fresh process.
void forget_first_times();

// Per target and message.
void warn_once(std::string_view target, std::string_view message, Fields fields = {});
void info_once(std::string_view target, std::string_view message, Fields fields = {});

}  // namespace kestrune::core::log

// True only on the first pass through this call site.
#define KESTRUNE_FIRST_TIME_HERE()                 \
  ([]() -> bool {                                  \
    static std::atomic<bool> kr_done_{false};      \
    return !kr_done_.exchange(true);               \
  }())
