/*
 * Assembles the logging outputs and hands them, with a parsed filter, to the process-wide
 * recorder. Full logging joins a console sink with a capped daily file when the folder can be
 * used; the console-only path takes just the first. Both set the fatal hook after the recorder is
 * in place, so that a fatal message passed to the hook finds outputs to go to.
 */
#include "kestrune-core/log/init.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <system_error>

#include "common/fatal.hpp"
#include "kestrune-core/log/capped_file_sink.hpp"
#include "kestrune-core/log/filter.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/recorder.hpp"

namespace kestrune::core::log {
namespace {

// The Z is literal text and holds only because make_formatter asks for UTC. The markers %^ and %$
// bound the coloured part, and %* is the flag LevelFlag fills.
constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

// Our level words ("WARN", not spdlog's "warning"), padded to one width.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog copies custom flags along with a formatter, so each copy needs its own instance.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be registered before set_pattern, which compiles the pattern with the flags
  // known at that moment.
  f->add_flag<LevelFlag>('*').set_pattern(std::string(kPattern));
  return f;
}

void fatal_to_log(std::string_view message) { error(kFatalTarget, message); }

std::shared_ptr<spdlog::sinks::sink> stdout_sink(bool color) {
  auto out = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(color ? spdlog::color_mode::always
                                                                             : spdlog::color_mode::never);
  out->set_formatter(make_formatter());
  return out;
}

}  // namespace

std::string_view log_line_pattern() { return kPattern; }

LoggingOptions logging_options_from_env(const fs::EnvLookup& env) {
  LoggingOptions o;
  if (auto f = env(kFilterEnv); f && Filter::parse(*f).ok()) o.filter = *f;
  o.log_dir = fs::log_dir(env);
  auto nc = env(kNoColorEnv);
  o.color = !(nc && !nc->empty());
  return o;
}

bool install_console_logging(std::string_view filter, bool color) {
  auto parsed = Filter::parse(filter);
  if (!parsed.ok()) return false;
  // A refused install leaves the earlier recorder and the fatal hook as they were.
  if (!detail::install_recorder(std::move(parsed).value(), {stdout_sink(color)})) return false;
  set_fatal_hook(&fatal_to_log);
  return true;
}

void init_logging() { init_logging_with(logging_options_from_env()); }

void init_logging_with(const LoggingOptions& options) {
  auto parsed = Filter::parse(options.filter);
  Filter filter = parsed.ok() ? std::move(parsed).value() : Filter(Level::Info);

  std::vector<detail::SinkPtr> sinks;
  sinks.push_back(stdout_sink(options.color));

  bool file_output = false;
  if (options.log_dir) {
    // With an error code, a folder that cannot be created leads to console-only logging instead of
    // an exception.
    std::error_code ec;
    std::filesystem::create_directories(*options.log_dir, ec);
    if (!ec) {
      try {
        // kestrune_<date>.log; the oldest beyond seven is removed at rollover,
        // and a day's file stops at kMaxLogFileBytes.
        auto base = *options.log_dir / (std::string(kLogFilePrefix) + "." + std::string(kLogFileSuffix));
        // If construction throws spdlog_ex, nothing has been added to sinks yet and the console
        // sink still gets installed.
        auto file = std::make_shared<CappedDailyFileSink>(base, static_cast<std::uint16_t>(kMaxLogFiles),
                                                          kMaxLogFileBytes, options.outside);
        file->set_formatter(make_formatter());
        sinks.push_back(file);
        file_output = true;
      } catch (const spdlog::spdlog_ex&) {
        file_output = false;
      }
    }
  }

  if (!detail::install_recorder(std::move(filter), std::move(sinks))) fatal(kInstallFailed);
  set_fatal_hook(&fatal_to_log);

  // The outcome can be reported only now, because records written before the install reach no
  // sink. The folder is set whenever file_output is true. Under the filter "warn" the success line
  // is dropped, but the warning still shows.
  if (file_output) {
    info(kLoggingTarget, kLogFileEnabled, {{"dir", *options.log_dir}});
  } else {
    warn(kLoggingTarget, kLogDirUnavailable);
  }
}

}  // namespace kestrune::core::log
