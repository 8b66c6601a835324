// kestrune-rtc-lab: one UDP socket on 127.0.0.1 and one Engine, driven as the
// host drives it (receive, timer, drain). Signalling is one JSON line each way
// on standard input and output: {"offer": ...} in, {"answer": ...} out; then
// every event as a JSON line.
//
// Media, once connected: --video encodes a moving test picture with the
// project's in-process encoder (libx264), whose RTP comes to a loopback port
// of ours as the host's would; --audio starts an ffmpeg child that sends Opus
// RTP to another. Key pictures come only when the browser asks for one (and
// in the encoder's own first second). --restart-encoder-every S starts a
// fresh encoder, --drop-permille N loses video packets on send (seeded),
// --join-late withholds the first 1.2 s of video so that the browser joins
// without a key picture.
//
// Every data channel message is echoed back on its channel as it came.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_set>
#include <string>
#include <thread>

#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "kestrune-rtc/engine.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"

using namespace kestrune;
using json = nlohmann::json;

namespace {

platform::MonoTime lab_now() { return platform::MonoClock::now(); }

// KESTRUNE_RTC_LAB_CORPUS=<dir>: the offer and the browser's first checks are
// kept there as seeds for the fuzz targets.
void keep_seed(const std::string& name, const void* data, std::size_t size) {
  const char* dir = std::getenv("KESTRUNE_RTC_LAB_CORPUS");
  if (!dir) return;
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void say(const json& j) {
  std::cout << j.dump() << std::endl;
}

const char* state_text(rtc::IceConnectionState s) {
  switch (s) {
    case rtc::IceConnectionState::New: return "new";
    case rtc::IceConnectionState::Checking: return "checking";
    case rtc::IceConnectionState::Connected: return "connected";
    case rtc::IceConnectionState::Completed: return "completed";
    case rtc::IceConnectionState::Disconnected: return "disconnected";
  }
  return "?";
}

struct Options {
  bool video = false, audio = false, join_late = false;
  int restart_every_s = 0;
  int drop_permille = 0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&]() {
      if (i + 1 >= argc) {
        std::cerr << "kestrune-rtc-lab: " << a << " needs a number\n";
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (a == "--video") o.video = true;
    else if (a == "--audio") o.audio = true;
    else if (a == "--join-late") o.join_late = true;
    else if (a == "--restart-encoder-every") o.restart_every_s = number();
    else if (a == "--drop-permille") o.drop_permille = number();
    else {
      std::cerr << "kestrune-rtc-lab: unknown option " << a << "\n";
      std::exit(2);
    }
  }
  return o;
}

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int loopback_socket(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return fd;
}

constexpr std::uint32_t kWidth = 640, kHeight = 360, kFps = 30;

// The test picture: four colour bars on top (the page checks the first),
// below them a scrolling gradient and a white square crossing it.
void paint(std::vector<std::uint8_t>& bgra, std::uint64_t frame) {
  static constexpr std::uint8_t kBars[4][3] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {230, 230, 230}};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = bgra.data() + (std::size_t{y} * kWidth + x) * 4;
      std::uint8_t r, g, b;
      if (y < 90) {
        auto& bar = kBars[x / (kWidth / 4)];
        r = bar[0], g = bar[1], b = bar[2];
      } else {
        bool square = x >= frame * 8 % (kWidth - 64) && x < frame * 8 % (kWidth - 64) + 64 && y >= 200 && y < 264;
        auto v = static_cast<std::uint8_t>(x + y + frame * 5);
        r = square ? 255 : v, g = square ? 255 : static_cast<std::uint8_t>(255 - v), b = square ? 255 : static_cast<std::uint8_t>(y);
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
}

// The encoder on a thread of its own, at 30 pictures a second, sending its
// RTP to `port`. A key picture when asked; a fresh encoder every
// `restart_every` seconds when that is set.
struct VideoSource {
  std::atomic<bool> stop{false};
  std::atomic<bool> want_key{false};
  std::atomic<int> forced{0}, restarts{0};
  std::atomic<bool> failed{false};
  std::string error;
  std::thread thread;

  void start(std::uint16_t port, int restart_every) {
    thread = std::thread([this, port, restart_every] { run(port, restart_every); });
  }
  void run(std::uint16_t port, int restart_every) {
    namespace pe = platform::encoder;
    auto runtime = pe::libav_encode_runtime({"libx264"});
    std::vector<std::uint8_t> image(std::size_t{kWidth} * kHeight * 4);
    pe::ImageTexture texture;
    std::uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      capture::encode::EncoderParams p;
      p.dest = "rtp://127.0.0.1:" + std::to_string(port);
      p.width = p.source_width = kWidth;
      p.height = p.source_height = kHeight;
      p.fps = kFps;
      p.bitrate_kbps = 2000;
      p.low_latency = true;
      capture::encode::EncoderDeps deps;
      deps.runtime = runtime.get();
      // No periodic key pictures: one every 100000 s.
      deps.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "KESTRUNE_IDR_SEC") return std::string("100000");
        return std::nullopt;
      };
      deps.debug_log = [](std::string_view) {};
      auto built = capture::encode::NvencEncoder::create(p, pe::host_memory_device(), deps);
      if (!built) {
        error = built.error();
        failed = true;
        return;
      }
      auto& enc = **built;
      auto began = std::chrono::steady_clock::now();
      std::uint64_t index = 0;  // a fresh encoder counts from 0
      while (!stop) {
        if (restart_every > 0 && std::chrono::steady_clock::now() - began >= std::chrono::seconds(restart_every)) break;
        if (want_key.exchange(false)) {
          enc.set_force_idr(true);
          ++forced;
        }
        paint(image, frame++);
        texture.set(image, kWidth, kHeight);
        (void)enc.submit(texture, index++);
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
      }
      enc.close();
      if (!stop) ++restarts;
    }
  }
  ~VideoSource() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// ffmpeg's sine through libopus in 10 ms frames, RTP with payload type 97 to `port`.
pid_t start_audio(std::uint16_t port) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Our standard output is the signalling channel: ffmpeg's SDP text stays off it.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) dup2(null, 0), dup2(null, 1);
  std::string url = "rtp://127.0.0.1:" + std::to_string(port);
  execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-c:a", "libopus", "-b:a", "64k", "-frame_duration", "10",
         "-application", "lowdelay", "-payload_type", "97", "-f", "rtp", url.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// The RTP header of an encoder's packet read as the host reads it: version,
// contributing sources, extension and padding; the sequence number extended.
struct RtpIn {
  std::uint64_t last = 0;
  bool any = false;
  bool read(std::span<const std::uint8_t> p, rtc::MediaPacket& out) {
    if (p.size() < 12 || (p[0] >> 6) != 2) return false;
    std::size_t head = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
      if (p.size() < head + 4) return false;
      head += 4 + 4 * ((p[head + 2] << 8) | p[head + 3]);
    }
    std::size_t end = p.size();
    if (p[0] & 0x20) {
      if (p[end - 1] > end) return false;
      end -= p[end - 1];
    }
    if (end < head) return false;
    std::uint16_t seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    if (!any) {
      last = seq;
      any = true;
    } else {
      std::int16_t diff = static_cast<std::int16_t>(seq - static_cast<std::uint16_t>(last));
      std::int64_t next = static_cast<std::int64_t>(last) + diff;
      // Below 1 the number is read as the wrap forward instead: held at 0, a
      // restarted encoder's packets would all repeat 0 and be dropped until
      // its own numbers wrapped.
      last = next < 1 ? last + static_cast<std::uint64_t>(diff + 65536) : static_cast<std::uint64_t>(next);
    }
    out.seq = last;
    out.timestamp = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
    out.marker = p[1] & 0x80;
    out.payload = p.subspan(head, end - head);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  platform::encoder::quiet_library_log();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say({{"event", "error"}, {"text", "cannot bind a UDP socket on 127.0.0.1"}});
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  rtc::Endpoint local{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};

  auto created = rtc::Engine::create(rtc::Config{}, lab_now());
  if (!created) {
    say({{"event", "error"}, {"text", created.error()}});
    return 1;
  }
  auto engine = std::move(created).value();
  if (auto r = engine->add_local_candidate({rtc::Candidate::Type::host, local, std::nullopt, "udp"}); !r) {
    say({{"event", "error"}, {"text", r.error()}});
    return 1;
  }

  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  auto start = lab_now();
  auto ms = [&](platform::MonoTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count(); };
  json in = json::parse(line, nullptr, false);
  if (!in.is_object() || !in.contains("offer") || !in["offer"].is_string()) {
    say({{"event", "error"}, {"text", "the first line is not {\"offer\": <text>}"}});
    return 1;
  }
  std::string offer_text = in["offer"].get<std::string>();
  keep_seed("offer.sdp", offer_text.data(), offer_text.size());
  auto offer = rtc::Engine::parse_offer(offer_text);
  if (!offer) {
    say({{"event", "error"}, {"text", offer.error()}});
    return 1;
  }
  auto answer = engine->accept_offer(**offer);
  if (!answer) {
    say({{"event", "error"}, {"text", answer.error()}});
    return 1;
  }
  say({{"answer", *answer}, {"port", local.port}});

  // The two media intake sockets and the writers chosen at Connected.
  std::uint16_t video_port = 0, audio_port = 0;
  int video_fd = opt.video ? loopback_socket(video_port) : -1;
  int audio_fd = opt.audio ? loopback_socket(audio_port) : -1;
  std::optional<std::pair<rtc::MediaId, std::uint8_t>> video_writer, audio_writer;
  VideoSource video;
  pid_t audio_child = -1;
  RtpIn video_in, audio_in;
  std::mt19937 drop_rng(20261219);
  std::uniform_int_distribution<int> permille(0, 999);
  std::uint64_t dropped = 0, keyframe_requests = 0;
  std::unordered_set<std::uint16_t> dropped_seqs;
  platform::MonoTime video_from{}, next_stats{};

  platform::MonoTime last_check{};
  rtc::Endpoint last_source;
  int seeds = 0;
  platform::MonoTime deadline = lab_now();
  for (;;) {
    // Drain.
    for (;;) {
      rtc::Output o = engine->poll_output();
      if (auto* t = std::get_if<rtc::Timeout>(&o)) {
        deadline = t->instant;
        break;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&o)) {
        // Video RTP (not RTCP, whose types are 200 and up) may be lost on purpose.
        // A resend is never lost again: the check is that one NACK mends one loss,
        // and a second loss of the same packet would wait for a key frame instead.
        if (opt.drop_permille > 0 && video_writer && t->bytes.size() > 3 && t->bytes[0] >= 128 &&
            (t->bytes[1] & 0x7F) == video_writer->second) {
          const std::uint16_t seq = static_cast<std::uint16_t>(t->bytes[2] << 8 | t->bytes[3]);
          if (!dropped_seqs.erase(seq) && permille(drop_rng) < opt.drop_permille) {
            dropped_seqs.insert(seq);
            ++dropped;
            continue;
          }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(t->destination.ip);
        to.sin_port = htons(t->destination.port);
        sendto(fd, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        continue;
      }
      auto& e = std::get<rtc::Event>(o);
      if (std::holds_alternative<rtc::Connected>(e)) {
        say({{"event", "connected"}, {"ms", ms(lab_now())}, {"peer", last_source.text()}});
        // The writers: the first H.264 and Opus configurations the lines negotiated.
        for (auto& mid : engine->mids()) {
          auto pts = engine->media(mid);
          if (!pts) continue;
          for (auto& c : engine->codecs()) {
            if (c.pt != (*pts)[0]) continue;
            if (c.codec == "H264" && !video_writer) video_writer = {mid, c.pt};
            if (c.codec == "opus" && !audio_writer) audio_writer = {mid, c.pt};
          }
        }
        say({{"event", "media lines"}, {"video", video_writer ? json(video_writer->second) : json()},
             {"audio", audio_writer ? json(audio_writer->second) : json()}});
        if (opt.video && video_writer) {
          video.start(video_port, opt.restart_every_s);
          video_from = lab_now() + (opt.join_late ? std::chrono::milliseconds(1200) : std::chrono::milliseconds(0));
        }
        if (opt.audio && audio_writer) audio_child = start_audio(audio_port);
        next_stats = lab_now() + std::chrono::seconds(1);
      } else if (auto* k = std::get_if<rtc::KeyframeRequest>(&e)) {
        ++keyframe_requests;
        if (video_writer && k->mid == video_writer->first) video.want_key = true;
        say({{"event", "keyframe request"}, {"kind", k->kind == rtc::KeyframeKind::PLI ? "PLI" : "FIR"},
             {"ms", ms(lab_now())}});
      } else if (auto* c = std::get_if<rtc::ChannelOpen>(&e)) {
        say({{"event", "channel open"}, {"id", c->id}, {"label", c->label}, {"protocol", c->protocol}, {"ms", ms(lab_now())}});
      } else if (auto* c = std::get_if<rtc::ChannelClose>(&e)) {
        say({{"event", "channel close"}, {"id", c->id}, {"ms", ms(lab_now())}});
      } else if (auto* d = std::get_if<rtc::ChannelData>(&e)) {
        // The echo: what came back goes out again as it came (sizes only in the log).
        auto sent = engine->send(d->id, d->binary, d->bytes);
        say({{"event", "channel data"}, {"id", d->id}, {"binary", d->binary}, {"size", d->bytes.size()},
             {"echoed", sent ? json(true) : json(sent.error())}});
      } else if (auto* s = std::get_if<rtc::IceStateChanged>(&e)) {
        json j = {{"event", "ice"}, {"state", state_text(s->state)}, {"ms", ms(lab_now())}};
        if (s->state == rtc::IceConnectionState::Disconnected)
          j["since_last_check_ms"] =
              std::chrono::duration_cast<std::chrono::milliseconds>(lab_now() - last_check).count();
        say(j);
      }
    }
    if (video.failed) {
      say({{"event", "error"}, {"text", "the video encoder: " + video.error}});
      return 1;
    }
    if (next_stats != platform::MonoTime{} && lab_now() >= next_stats) {
      next_stats += std::chrono::seconds(1);
      auto& c = engine->media_counters();
      json j = {{"event", "stats"}, {"ms", ms(lab_now())}, {"forced", video.forced.load()},
                {"restarts", video.restarts.load()}, {"dropped", dropped}, {"keyframe_requests", keyframe_requests},
                {"not_connected", c.not_connected}, {"repeated", c.repeated}, {"runs", c.runs}, {"sender_reports", c.sender_reports}};
      if (video_writer)
        if (auto st = engine->track_stats(video_writer->first))
          j["video"] = {{"sent", st->packets_sent}, {"resent", st->resent}, {"nacked", st->nacked},
                        {"plis", st->plis}, {"firs", st->firs}, {"reports", st->reports},
                        {"rtt_us", st->rtt ? json(st->rtt->count()) : json()}, {"lost", st->cumulative_lost}};
      if (audio_writer)
        if (auto st = engine->track_stats(audio_writer->first)) j["audio"] = {{"sent", st->packets_sent}};
      say(j);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - lab_now()).count();
    if (next_stats != platform::MonoTime{})
      wait = std::min<long long>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_stats - lab_now()).count());
    pollfd fds[4] = {{fd, POLLIN, 0}, {0, POLLIN, 0}, {video_fd, POLLIN, 0}, {audio_fd, POLLIN, 0}};
    int n = poll(fds, 4, static_cast<int>(std::max<long long>(0, wait) + 1));
    auto now = lab_now();
    kestrune::Result<void, std::string> r = kestrune::Unit{};
    bool media_in = false;
    for (int k = 2; k < 4 && n > 0; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      media_in = true;
      bool is_video = k == 2;
      // Everything waiting, as the host's intake would.
      for (int burst = 0; burst < 256; ++burst) {
        std::uint8_t buf[2048];
        ssize_t got = recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;
        auto& writer = is_video ? video_writer : audio_writer;
        rtc::MediaPacket p;
        if (!writer || !(is_video ? video_in : audio_in).read({buf, static_cast<std::size_t>(got)}, p)) continue;
        if ((buf[1] & 0x7F) != (is_video ? 96 : 97)) continue;
        if (is_video && lab_now() < video_from) continue;
        p.pt = writer->second;
        p.now = lab_now();
        if (is_video) p.playout_delay = rtc::PlayoutDelay{0, 0};
        engine->write_media(writer->first, p);
      }
    }
    if (media_in) {
      // Drained on the next turn.
    } else if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got > 0) {
        rtc::Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        std::span<const std::uint8_t> bytes(buf, static_cast<std::size_t>(got));
        if (engine->accepts(source, local, bytes)) {
          if (bytes[0] <= 3) {
            last_check = now, last_source = source;
            if (seeds < 3) keep_seed("check" + std::to_string(seeds++) + ".stun", bytes.data(), bytes.size());
          }
          r = engine->handle_input(source, local, bytes, now);
        }
      }
    } else if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      if (!std::getline(std::cin, line)) {  // the script is done with us
        if (audio_child > 0) kill(audio_child, SIGTERM), waitpid(audio_child, nullptr, 0);
        return 0;
      }
      continue;
    }
    // The engine's timer, however busy the sockets are.
    if (r && lab_now() >= deadline) r = engine->handle_timeout(lab_now());
    if (!r) {
      say({{"event", "error"}, {"text", r.error()}, {"ms", ms(now)}});
      if (audio_child > 0) kill(audio_child, SIGTERM), waitpid(audio_child, nullptr, 0);
      return 0;
    }
  }
}
