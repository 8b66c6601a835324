/*
 * Carries each log record from the write calls to the spdlog sinks and to the live capture sinks.
 * A write looks up a cached logger and minimum level for its target, renders the text for the
 * sinks if the level passes, and then gives the unrendered record to the captures whatever the
 * filter says. The state is shared by all threads: the filter and sinks are set once at install,
 * while the logger cache and the capture list have locks of their own.
 */
#include "kestrune-core/log/recorder.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::log {
namespace {

// What is cached for one target: a logger named after it and the filter's answer, where an empty
// min means the target is off.
struct Entry {
  std::shared_ptr<spdlog::logger> logger;
  std::optional<Level> min;
};

// The filter and sinks are written once, before installed becomes true, and read only by threads
// that have seen it true, so readers need no install_mu. The captures counter lets writers skip
// capture_mu when no capture is alive.
struct State {
  std::atomic<bool> installed{false};
  std::atomic<int> captures{0};
  std::mutex capture_mu;
  std::vector<CaptureSink*> capture_sinks;

  std::mutex install_mu;
  Filter filter;
  std::vector<detail::SinkPtr> sinks;

  std::shared_mutex logger_mu;
  std::unordered_map<std::string, Entry> loggers;
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Only called once installed.
Entry entry_for(std::string_view target) {
  auto& s = state();
  std::string key(target);
  {
    // Known targets take only the shared lock, so threads logging to them do not block each other
    // here.
    std::shared_lock lock(s.logger_mu);
    auto it = s.loggers.find(key);
    if (it != s.loggers.end()) return it->second;
  }
  std::unique_lock lock(s.logger_mu);
  auto it = s.loggers.find(key);
  // Another thread may have added the target between the two locks, so look again before building
  // a logger.
  if (it != s.loggers.end()) return it->second;
  Entry e;
  // Loggers of all targets share the same sinks; the key becomes the logger name that %n prints.
  e.logger = std::make_shared<spdlog::logger>(key, s.sinks.begin(), s.sinks.end());
  // Level filtering is done with min before the logger is called, so the logger itself must let
  // everything through.
  e.logger->set_level(spdlog::level::trace);
  // A crash must not eat the last lines.
  e.logger->flush_on(spdlog::level::trace);
  e.min = s.filter.level_for(target);
  s.loggers.emplace(key, e);
  return e;
}

bool needs_quotes(std::string_view v) {
  // An empty value is written as key="" so that it stays visible in the line.
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

// Shortest text that reads back as the same number.
Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string render(std::string_view message, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out(message);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    if (needs_quotes(v)) {
      append_quoted(out, v);
    } else {
      out += v;
    }
  }
  return out;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  // Captures receive records the filter would drop, so while one lives every level and target
  // counts as enabled.
  if (s.captures.load(std::memory_order_acquire) > 0) return true;
  if (!s.installed.load(std::memory_order_acquire)) return false;
  auto min = entry_for(target).min;
  return min && level >= *min;
}

namespace {

// Kept per thread because the sinks run on the writing thread and ask outside_line() about the
// line in hand.
thread_local bool t_outside_line = false;

// Shared path of write and write_outside, which differ only in the outside mark. The record is
// dropped early, before any fields are copied, when neither a capture nor an output wants it.
void write_record(Level level, std::string_view target, std::string_view message, Fields fields, bool outside) {
  auto& s = state();
  const bool capturing = s.captures.load(std::memory_order_acquire) > 0;
  const bool installed = s.installed.load(std::memory_order_acquire);
  if (!capturing && !installed) return;
  std::optional<Entry> entry;
  if (installed) {
    entry = entry_for(target);
    // An empty entry from here on means that no output takes this record; a capture still may.
    if (!entry->min || level < *entry->min) entry.reset();
  }
  if (!capturing && !entry) return;

  std::vector<std::pair<std::string, std::string>> kv;
  kv.reserve(fields.size());
  for (const auto& f : fields) kv.emplace_back(f.key, f.value);

  if (entry) {
    auto line = render(message, kv);
    // Marks the thread only for the log call below; the destructor restores the former value, also
    // when an exception passes through.
    detail::OutsideLineScope marked(outside);
    entry->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  }
  if (capturing) {
    // Holding the lock while adding makes a capture's destructor wait, so a listed sink cannot
    // vanish in the middle of the loop. The order is capture_mu first, then the sink's own mu_.
    std::scoped_lock lock(s.capture_mu);
    for (auto* sink : s.capture_sinks) sink->add(Record{level, std::string(target), std::string(message), kv, outside});
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  write_record(level, target, message, fields, false);
}

void write_outside(Level level, std::string_view target, std::string_view message, Fields fields) {
  write_record(level, target, message, fields, true);
}

namespace detail {

bool outside_line() { return t_outside_line; }

// Keeping the former value lets scopes nest: an inner one hands back the outer one's mark.
OutsideLineScope::OutsideLineScope(bool outside) : was_(std::exchange(t_outside_line, outside)) {}
OutsideLineScope::~OutsideLineScope() { t_outside_line = was_; }

bool install_recorder(Filter filter, std::vector<SinkPtr> sinks) {
  auto& s = state();
  std::scoped_lock lock(s.install_mu);
  if (s.installed.load()) return false;
  s.filter = std::move(filter);
  s.sinks = std::move(sinks);
  // The release store publishes the filter and sinks above to threads that load the flag with
  // acquire, so it has to come last.
  s.installed.store(true, std::memory_order_release);
  return true;
}

}  // namespace detail

// ---- capture ----

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

CaptureSink::CaptureSink() {
  auto& s = state();
  std::scoped_lock lock(s.capture_mu);
  // The sink is listed before the counter rises, and both happen under the lock that writers take
  // to walk the list.
  s.capture_sinks.push_back(this);
  s.captures.fetch_add(1, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  auto& s = state();
  std::scoped_lock lock(s.capture_mu);
  std::erase(s.capture_sinks, this);
  s.captures.fetch_sub(1, std::memory_order_release);
}

void CaptureSink::add(Record record) {
  std::scoped_lock lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<Record> CaptureSink::records() const {
  // The caller gets a copy, so it can go through the records while other threads go on adding.
  std::scoped_lock lock(mu_);
  return records_;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message, Fields fields) const {
  std::scoped_lock lock(mu_);
  for (const auto& r : records_) {
    if (r.level != level || r.target != target || r.message != message) continue;
    // Values are compared as text, so a field given as 3 matches a recorded "3". With no fields
    // given, the level, target and message decide alone.
    bool all = std::all_of(fields.begin(), fields.end(), [&](const Field& f) {
      auto v = r.field(f.key);
      return v && *v == f.value;
    });
    if (all) return true;
  }
  return false;
}

std::size_t CaptureSink::count(Level level, std::string_view target, std::string_view message) const {
  std::scoped_lock lock(mu_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  }));
}

std::optional<Record> CaptureSink::find(Level level, std::string_view target, std::string_view message) const {
  std::scoped_lock lock(mu_);
  // The earliest match wins, as records are kept in the order they were added.
  for (const auto& r : records_)
    if (r.level == level && r.target == target && r.message == message) return r;
  return std::nullopt;
}

std::vector<Record> CaptureSink::of_target(std::string_view target) const {
  std::scoped_lock lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_)
    if (r.target == target) out.push_back(r);
  return out;
}

std::string CaptureSink::dump() const {
  std::scoped_lock lock(mu_);
  std::string out;
  for (const auto& r : records_) {
    out += level_name(r.level);
    out += ' ';
    out += r.target;
    out += ": ";
    out += render(r.message, r.fields);
    out += '\n';
  }
  return out;
}

void CaptureSink::clear() {
  std::scoped_lock lock(mu_);
  records_.clear();
}

}  // namespace kestrune::core::log
