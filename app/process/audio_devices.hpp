#pragma once
// The sound inputs ffmpeg can capture from, read out of its device listing:
// the DirectShow layouts (one line per device, or devices grouped under
// section headers) and, on Linux, the PulseAudio source list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::process {

// True while the grouped layout's audio section is being read.
struct DshowSection {
  bool audio = false;
};

// The audio device named on the line, if it names one; a section header
// moves the state.
std::optional<std::string> parse_dshow_line(std::string_view line, DshowSection& section);

// The audio names of a whole listing, in order, duplicates kept.
std::vector<std::string> parse_dshow_listing(std::string_view listing);

// `ffmpeg -hide_banner -list_devices true -f dshow -i dummy`, read from its
// error output; empty when it cannot run.
std::vector<std::string> list_dshow_audio_devices(std::string_view ffmpeg);

// The source names of `ffmpeg -hide_banner -sources pulse` output, in order,
// without the default's "*" and the bracketed description.
std::vector<std::string> parse_pulse_sources(std::string_view listing);

// The PulseAudio sources; empty when ffmpeg or the sound server is missing.
std::vector<std::string> list_pulse_sources(std::string_view ffmpeg);

}  // namespace kestrune::app::process
