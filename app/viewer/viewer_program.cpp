/*
 * Describes the incoming video as SDP text, stores it in a private temporary file and starts one
 * of two players on it: a renderer that is given a window handle, or ffplay as the fallback. Both
 * command lines carry just the file's path, so the file must be written before either is started.
 * Whether an ffplay takes the hardware decoding option is found by a trial run, and the answer is
 * kept in a process-wide cache.
 */
#include "app/viewer/viewer_program.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "app/process/owned_child.hpp"
#include "app/process/probes.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::play {

namespace log = core::log;

namespace {


// An option and its value are separate entries, so they must be added or removed in pairs. The
// whitelist is needed because the SDP is a local file that opens RTP over UDP, which ffmpeg does
// not allow from a file by default. The small probe and the zero analysis time cut the start-up
// delay, as the SDP already names the codec.
const std::vector<std::string> kFallbackFixed = {
    "-hide_banner", "-loglevel", "error",    "-protocol_whitelist", "file,rtp,udp", "-fflags",  "nobuffer",
    "-flags",       "low_delay", "-framedrop", "-avioflags",        "direct",       "-probesize", "32",
    "-analyzeduration", "0",     "-sync",    "ext",                 "-an",          "-x",       "1280",
    "-y",           "720",       "-autoexit", "-window_title",      "Kestrune"};

}  // namespace

// Codec names are matched in lower case exactly; a name that is not matched, "H265" for instance,
// is described as H264.
std::string sdp_text(std::uint16_t port, std::string_view codec, const MediaSource& source) {
  std::string_view encoding = "H264/90000";
  bool fmtp = true;
  if (codec == "av1") {
    encoding = "AV1/90000";
    fmtp = false;
  } else if (codec == "h265" || codec == "hevc") {
    encoding = "H265/90000";
    // packetization-mode is an H.264 parameter, so the other codecs go without the fmtp line.
    fmtp = false;
  }
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line("o=- 0 0 IN IP4 127.0.0.1");
  line("s=Kestrune");
  // Direct datagrams come from another machine and cannot arrive on the loopback address, hence
  // the wildcard.
  line(source.direct_host ? "c=IN IP4 0.0.0.0" : "c=IN IP4 127.0.0.1");
  line("t=0 0");
  // 96 is a dynamic payload type with no meaning of its own: the rtpmap and fmtp lines below refer
  // to it and must use the same number. Port 5004 gives "m=video 5004 RTP/AVP 96".
  line("m=video " + std::to_string(port) + " RTP/AVP 96");
  // Placed after the m= line, so it applies to this video stream. It admits the named host alone,
  // which matters because the wildcard address would accept any sender.
  if (source.direct_host) line("a=source-filter: incl IN IP4 * " + *source.direct_host);
  line("a=rtpmap:96 " + std::string(encoding));
  if (fmtp) line("a=fmtp:96 packetization-mode=1");
  return out;
}

Result<std::filesystem::path, private_tmp::TmpError> write_sdp(std::uint16_t port, std::string_view codec,
                                                               const MediaSource& source, private_tmp::Folder& folder) {
  // Its program reads it at once and it is deleted with the session: a crash leaves nothing worth keeping,
  // and flushing it would cost a codec switch milliseconds.
  return private_tmp::write(kSdpPrefix, kSdpExtension, as_bytes(sdp_text(port, codec, source)), folder, false);
}

bool pace_from_env(const core::fs::EnvLookup& env) {
  auto value = env(kPaceEnv);
  if (!value || !core::text::is_valid_utf8(*value)) return true;
  // The match is exact, so "True", "yes" and a variable set to empty text all give false.
  return *value == "true" || *value == "on" || *value == "1";
}

std::vector<std::string> renderer_command_line(const std::filesystem::path& sdp, std::uint64_t window,
                                               bool game_mode, bool pace) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters, so nothing is
  // truncated.
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(window));
  return {sdp.string(), "--wid", hex, "--mode", game_mode ? "game" : "remote", "--pace", pace ? "on" : "off"};
}

std::optional<platform::ChildRecord> renderer_args(std::string_view program, const std::filesystem::path& sdp,
                                                   std::uint64_t window, bool game_mode, bool pace,
                                                   process::MediaJob& job) {
  platform::SpawnSpec spec;
  spec.program = std::string(program);
  spec.args = renderer_command_line(sdp, window, game_mode, pace);
  spec.input = platform::Stdio::Pipe;
  spec.output = platform::Stdio::Pipe;
  spec.error = platform::Stdio::Pipe;
  spec.no_window = true;
  return process::spawn_owned(std::move(spec), job);
}

// Works on a copy of the fixed list. The result has 28 entries without hardware decoding and 30
// with it.
std::vector<std::string> fallback_command_line(const std::filesystem::path& sdp, bool hwaccel) {
  auto args = kFallbackFixed;
  if (hwaccel) {
    args.emplace_back("-hwaccel");
    args.emplace_back("auto");
  }
  args.emplace_back("-i");
  args.push_back(sdp.string());
  return args;
}

bool ffplay_offers_hwaccel(std::string_view program) {
  static std::mutex mu;
  static std::map<std::string, bool, std::less<>> answers;
  {
    // Held for the lookup alone, so a slow probe of one program does not hold up callers asking
    // about another.
    std::scoped_lock hold(mu);
    if (auto it = answers.find(program); it != answers.end()) return it->second;
  }
  // Options are taken in order: an unknown "-hwaccel" fails before "-version" answers.
  platform::SpawnSpec probe;
  probe.program = std::string(program);
  probe.args = {"-hide_banner", "-loglevel", "quiet", "-hwaccel", "auto", "-version"};
  probe.input = platform::Stdio::Null;
  probe.output = platform::Stdio::Null;
  probe.error = platform::Stdio::Null;
  probe.no_window = true;
  const bool offered = process::run_probe_process(probe);
  std::scoped_lock hold(mu);
  // Two threads may have probed the same program at once; emplace keeps the first stored answer
  // and both return that one. A false is cached like a true, so it is not asked again.
  return answers.emplace(std::string(program), offered).first->second;
}

std::optional<platform::ChildRecord> spawn_fallback_player(std::string_view program, const std::filesystem::path& sdp,
                                                           process::MediaJob& job) {
  platform::SpawnSpec spec;
  spec.program = std::string(program);
  // The first start of a given program waits here for the trial run; later ones read the cached
  // answer.
  const bool hwaccel = ffplay_offers_hwaccel(program);
  spec.args = fallback_command_line(sdp, hwaccel);
  // It leads a process group of its own: the terminal is not its to touch.
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Pipe;
  spec.no_window = true;
  auto started = process::spawn_owned(std::move(spec), job);
  // Logged only if the player did start, so a program that cannot run is not reported as merely
  // lacking an option.
  if (started && !hwaccel) {
    // Said once per program.
    static std::mutex mu;
    static std::set<std::string, std::less<>> told;
    std::scoped_lock hold(mu);
    if (told.emplace(std::string(program)).second) log::info(kPlayTarget, kNoHwaccel, {{"program", std::string(program)}});
  }
  return started;
}

}  // namespace kestrune::app::play
