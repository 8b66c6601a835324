#pragma once
// The daily rolling log file, capped by size as well: once a day's file
// holds its limit, one line says so and the rest of that day's lines go to
// the other outputs only; the next day's file starts empty. With seven files
// kept, no sender can make the log folder hold more than seven limits.
//
// Lines that an outside sender triggers (write_outside) take at most their
// own budget of the day's file; past it they are counted, and one line a
// minute says how many were left out, so the rest of the cap stays for the
// other lines. A restart on the same day starts that budget afresh.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/log/init.hpp"

namespace kestrune::core::log {

inline constexpr std::uintmax_t kMaxLogFileBytes = std::uintmax_t{10} << 20;
inline constexpr std::string_view kLogFileFullLog =
    "log file size limit reached — the rest of the day goes to standard output only";
// After the count: "N outside-triggered lines suppressed".
inline constexpr std::string_view kOutsideSuppressedLog = " outside-triggered lines suppressed";

class CappedDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `base` is the folder and the file name before the date ("logs/kestrune.log").
  CappedDailyFileSink(const std::filesystem::path& base, std::uint16_t max_files,
                      std::uintmax_t max_bytes = kMaxLogFileBytes, OutsideLineBudget outside = {});

  std::string filename() { return file_->filename(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  // The day's file a line at `msg`'s time goes to.
  std::string file_for(const spdlog::details::log_msg& msg) const;
  // Into the day's file while it has room for the line (`size` bytes formatted).
  void write_capped(const spdlog::details::log_msg& msg, std::size_t size);
  // The count of outside-triggered lines left out, once it is due.
  void summarise_if_due(spdlog::log_clock::time_point now);

  const std::string base_;
  const std::uintmax_t max_bytes_;
  const OutsideLineBudget outside_;
  std::shared_ptr<spdlog::sinks::daily_file_sink_st> file_;
  std::string current_;     // the file the counts below are of
  std::uintmax_t bytes_ = 0;
  bool full_ = false;
  std::uintmax_t outside_bytes_ = 0;
  bool outside_full_ = false;
  std::uint64_t left_out_ = 0;  // since the last summary
  std::optional<spdlog::log_clock::time_point> summary_due_;
};

}  // namespace kestrune::core::log
