#pragma once
// The daily rolling log file, capped by size as well: once a day's file
// holds its limit, one line says so and the rest of that day's lines go to
// the other outputs only; the next day's file starts empty. With seven files
// kept, no sender can make the log folder hold more than seven limits.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune::core::log {

inline constexpr std::uintmax_t kMaxLogFileBytes = std::uintmax_t{10} << 20;
inline constexpr std::string_view kLogFileFullLog =
    "log file size limit reached — the rest of the day goes to standard output only";

class CappedDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `base` is the folder and the file name before the date ("logs/kestrune.log").
  CappedDailyFileSink(const std::filesystem::path& base, std::uint16_t max_files,
                      std::uintmax_t max_bytes = kMaxLogFileBytes);

  std::string filename() { return file_->filename(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  // The day's file a line at `msg`'s time goes to.
  std::string file_for(const spdlog::details::log_msg& msg) const;

  const std::string base_;
  const std::uintmax_t max_bytes_;
  std::shared_ptr<spdlog::sinks::daily_file_sink_st> file_;
  std::string current_;     // the file the counts below are of
  std::uintmax_t bytes_ = 0;
  bool full_ = false;
};

}  // namespace kestrune::core::log
