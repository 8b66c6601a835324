/*
 * Turns ffmpeg's device listings into plain device names. Each listing function runs ffmpeg for
 * its text and passes that to a parser, which takes it line by line. The DirectShow parser carries
 * its section state from one line to the next, so lines must come in order with a fresh state per
 * listing; the PulseAudio parser judges each line alone. How ffmpeg ended is not looked at:
 * whatever text was read is parsed.
 */
#include "app/process/audio_devices.hpp"

#include "app/process/child_output.hpp"
#include "app/process/probes.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::process {

namespace {

// Touches only A to Z, so the bytes of UTF-8 names pass unchanged and no locale plays a part.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


// Lines are views into `text`, with "\n" or "\r\n" removed. A last line without a line end is
// still delivered, and a final line end adds no empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Runs ffmpeg with the arguments and returns one of its streams as text;
// nothing when it cannot start. Bounded like the probes: a hung ffmpeg is
// ended and what it wrote so far is kept.
std::optional<std::string> run_for_text(std::string_view ffmpeg, std::vector<std::string> args, bool from_error) {
  platform::SpawnSpec spec;
  spec.program = std::string(ffmpeg);
  spec.args = std::move(args);
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  // All streams start as null; run_for_output turns the one it reads into a pipe.
  spec.error = platform::Stdio::Null;
  spec.no_window = true;
  const auto out =
      run_for_output(std::move(spec), from_error ? OutputStream::Error : OutputStream::Output, kProbeDeadline);
  if (!out) return std::nullopt;
  return core::text::to_valid_utf8(out->text);
}

}  // namespace

std::optional<std::string> parse_dshow_line(std::string_view line, DshowSection& section) {
  const auto lower = lower_ascii(line);
  if (lower.find("directshow") != std::string::npos && lower.find("devices") != std::string::npos) {
    // The video header reads "DirectShow video devices (some may be both
    // video and audio devices)": it names audio too, so video is asked first.
    if (lower.find("video") != std::string::npos) {
      section.audio = false;
      return std::nullopt;
    }
    if (lower.find("audio") != std::string::npos) {
      section.audio = true;
      return std::nullopt;
    }
  }
  bool audio_line;
  // Both suffixes are 7 characters long, so a line of 6 or fewer cannot carry one and the section
  // alone decides.
  if (line.size() <= 6) {
    audio_line = section.audio;
  } else {
    // A suffix outweighs the section: "(audio)" counts even outside the audio section, and
    // "(video)" is refused inside it.
    audio_line = line.ends_with("(audio)") || (section.audio && !line.ends_with("(video)"));
  }
  if (!audio_line) return std::nullopt;
  // These lines carry a quoted string too, which would otherwise be listed as one more device.
  if (line.find("Alternative name") != std::string_view::npos) return std::nullopt;
  const auto open = line.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // For `"Mic" (audio)` the quotes are at 0 and 4, so 3 characters from 1 give `Mic`.
  const auto name = core::text::trim_ascii(line.substr(open + 1, close - open - 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> parse_dshow_listing(std::string_view listing) {
  std::vector<std::string> out;
  DshowSection section;
  for_each_line(listing, [&](std::string_view line) {
    if (auto name = parse_dshow_line(line, section)) out.push_back(std::move(*name));
  });
  return out;
}

std::vector<std::string> list_dshow_audio_devices(std::string_view ffmpeg) {
  const auto text =
      run_for_text(ffmpeg, {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"}, true);
  if (!text) return {};
  return parse_dshow_listing(*text);
}

std::vector<std::string> parse_pulse_sources(std::string_view listing) {
  std::vector<std::string> out;
  for_each_line(listing, [&](std::string_view line) {
    // "* name [description] (types)" for the default, "  name [...]" else.
    if (line.size() < 2 || (line[0] != ' ' && line[0] != '*') || line[1] != ' ') return;
    auto rest = line.substr(2);
    // The space is part of the search, so a bracket inside a name does not cut it. "* out.monitor
    // [Monitor]" gives "out.monitor".
    const auto bracket = rest.find(" [");
    if (bracket == std::string_view::npos) return;
    const auto name = core::text::trim_ascii(rest.substr(0, bracket));
    if (!name.empty()) out.emplace_back(name);
  });
  return out;
}

std::vector<std::string> list_pulse_sources(std::string_view ffmpeg) {
  const auto text = run_for_text(ffmpeg, {"-hide_banner", "-sources", "pulse"}, false);
  if (!text) return {};
  return parse_pulse_sources(*text);
}

}  // namespace kestrune::app::process
