#pragma once
// What this machine's ffmpeg offers the settings page: the encoder families
// and the sound sources. Each call runs ffmpeg again; nothing is kept.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.hpp"

namespace kestrune::app::commands {

// The families ("nvenc", ..., "software") whose encoders the program's
// listing names, each once, in the fixed probe order; empty when it cannot run.
std::vector<std::string> encoder_families(std::string_view ffmpeg,
                                          std::chrono::milliseconds deadline = std::chrono::milliseconds(15000));

// The sound server's sources as the program lists them, trimmed, in order.
std::vector<std::string> audio_source_names(std::string_view ffmpeg);

void register_media_list_commands(Registry& registry);

}  // namespace kestrune::app::commands
