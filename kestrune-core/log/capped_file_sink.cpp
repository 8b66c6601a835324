#include "kestrune-core/log/capped_file_sink.hpp"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

#include <system_error>

#include "kestrune-core/log/init.hpp"

namespace kestrune::core::log {

CappedDailyFileSink::CappedDailyFileSink(const std::filesystem::path& base, std::uint16_t max_files,
                                         std::uintmax_t max_bytes)
    : base_(base.string()),
      max_bytes_(max_bytes),
      file_(std::make_shared<spdlog::sinks::daily_file_sink_st>(base_, 0, 0, false, max_files)) {
  current_ = file_->filename();
  std::error_code ec;
  const auto size = std::filesystem::file_size(current_, ec);  // a file of today may hold lines already
  bytes_ = ec ? 0 : size;
  full_ = bytes_ >= max_bytes_;
}

std::string CappedDailyFileSink::file_for(const spdlog::details::log_msg& msg) const {
  const auto tm = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
  return spdlog::sinks::daily_filename_calculator::calc_filename(base_, tm);
}

void CappedDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (const std::string target = file_for(msg); target != current_) {
    current_ = target;  // a new day's file
    bytes_ = 0;
    full_ = false;
  }
  if (full_) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (bytes_ + line.size() <= max_bytes_) {
    file_->log(msg);
    bytes_ += line.size();
    return;
  }
  full_ = true;
  const spdlog::details::log_msg last(msg.time, spdlog::source_loc{}, kLoggingTarget, spdlog::level::warn,
                                      kLogFileFullLog);
  file_->log(last);
  file_->flush();
}

void CappedDailyFileSink::flush_() { file_->flush(); }

void CappedDailyFileSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  file_->set_formatter(formatter->clone());
  formatter_ = std::move(formatter);
}

}  // namespace kestrune::core::log
