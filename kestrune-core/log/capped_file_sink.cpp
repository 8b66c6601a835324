/*
 * Counts the formatted bytes going to the current day's file and decides, line by line, whether to
 * pass each on to the wrapped daily sink. A change of target file name resets the counts; then
 * come the full check, a due summary, the outside budget and the capped write. base_sink holds its
 * mutex around these steps, so the inner sink can be the single-threaded kind.
 */
#include "kestrune-core/log/capped_file_sink.hpp"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

#include <string>
#include <system_error>
#include <utility>

#include "kestrune-core/log/init.hpp"
#include "kestrune-core/log/recorder.hpp"

namespace kestrune::core::log {

CappedDailyFileSink::CappedDailyFileSink(const std::filesystem::path& base, std::uint16_t max_files,
                                         std::uintmax_t max_bytes, OutsideLineBudget outside)
    : base_(base.string()),
      max_bytes_(max_bytes),
      outside_(outside),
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

void CappedDailyFileSink::write_capped(const spdlog::details::log_msg& msg, std::size_t size) {
  if (bytes_ + size <= max_bytes_) {
    file_->log(msg);
    bytes_ += size;
    return;
  }
  // With a limit of 100 and 90 bytes counted, a 10-byte line still fits; an 11-byte one is dropped
  // for the closing notice, which is not counted and may pass the limit.
  full_ = true;
  const spdlog::details::log_msg last(msg.time, spdlog::source_loc{}, kLoggingTarget, spdlog::level::warn,
                                      kLogFileFullLog);
  file_->log(last);
  file_->flush();
}

void CappedDailyFileSink::summarise_if_due(spdlog::log_clock::time_point now) {
  if (left_out_ == 0 || !summary_due_ || now < *summary_due_) return;
  const std::string text = std::to_string(std::exchange(left_out_, 0)) + std::string(kOutsideSuppressedLog);
  summary_due_ = now + outside_.summary_every;
  const spdlog::details::log_msg summary(now, spdlog::source_loc{}, kLoggingTarget, spdlog::level::warn, text);
  spdlog::memory_buf_t line;
  formatter_->format(summary, line);
  write_capped(summary, line.size());
}

void CappedDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (const std::string target = file_for(msg); target != current_) {
    current_ = target;  // a new day's file
    bytes_ = 0;
    full_ = false;
    outside_bytes_ = 0;
    outside_full_ = false;
    left_out_ = 0;
    summary_due_.reset();
  }
  if (full_) return;
  summarise_if_due(msg.time);
  // Checked again because the summary itself may have filled the file.
  if (full_) return;
  const bool outside = detail::outside_line();
  if (outside && outside_full_) {
    ++left_out_;
    return;
  }
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // With a budget of 100 and 95 used, a 6-byte line is left out, and so is a later 2-byte one that
  // would have fitted.
  if (outside && outside_bytes_ + line.size() > outside_.bytes) {
    // From here on this day's outside-triggered lines are only counted.
    outside_full_ = true;
    ++left_out_;
    summary_due_ = msg.time + outside_.summary_every;
    return;
  }
  write_capped(msg, line.size());
  if (outside && !full_) outside_bytes_ += line.size();
}

void CappedDailyFileSink::flush_() { file_->flush(); }

void CappedDailyFileSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  // The inner sink formats each line again with its own clone; both must give the same text, or
  // bytes_ would drift from the file's real size.
  file_->set_formatter(formatter->clone());
  formatter_ = std::move(formatter);
}

}  // namespace kestrune::core::log
