/*
 * Answers the page's questions about encoder families and sound sources by running ffmpeg and
 * turning its output into plain strings. Each registered command starts a coroutine that hands the
 * slow probe to run_blocking, waits for the list and wraps it in a reply. The two public functions
 * do the probing themselves and block their caller, so code that must not wait has to go through
 * the coroutines.
 */
#include "app/commands/media_lists.hpp"

#include <exception>
#include <utility>

#include "app/process/audio_devices.hpp"
#include "app/process/encoder_listing.hpp"
#include "app/process/tool_path.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::commands {

namespace {

using core::runtime::Task;

// A probe that throws answers an empty list, like one that cannot start.
template <class F>
Task<std::vector<std::string>> probe_on_blocking_pool(F probe) {
  co_return co_await core::runtime::run_blocking([probe = std::move(probe)]() -> std::vector<std::string> {
    try {
      // The lookup of the program stands inside the try as well, so a throw from it also ends in
      // an empty list.
      return probe(process::tool_path("ffmpeg"));
    } catch (const std::exception&) {
      return {};
    }
  });
}

Task<Answer<rows::available_encoders>> families_answer() {
  // The lambda names no deadline, so the default of 15000 ms applies.
  auto families = co_await probe_on_blocking_pool([](const std::string& ffmpeg) { return encoder_families(ffmpeg); });
  co_return Reply::of(families);
}

Task<Answer<rows::list_audio_sources>> sources_answer() {
  auto names = co_await probe_on_blocking_pool([](const std::string& ffmpeg) { return audio_source_names(ffmpeg); });
  co_return Reply::of(names);
}

}  // namespace

std::vector<std::string> encoder_families(std::string_view ffmpeg, std::chrono::milliseconds deadline) {
  std::vector<std::string> out;
  for (auto family : handlers::listed_encoders(handlers::ffmpeg_encoders(ffmpeg, deadline))) {
    out.emplace_back(core::pipeline::wire_name(family));
  }
  return out;
}

std::vector<std::string> audio_source_names(std::string_view ffmpeg) {
  std::vector<std::string> out;
  for (const auto& name : process::list_pulse_sources(ffmpeg)) {
    auto trimmed = core::text::trim(name);
    // A name that trims to nothing is dropped, while repeated names stay.
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

void register_media_list_commands(Registry& registry) {
  registry.set<rows::available_encoders>([](AppHandle) { return families_answer(); });
  registry.set<rows::list_audio_sources>([](AppHandle) { return sources_answer(); });
}

}  // namespace kestrune::app::commands
