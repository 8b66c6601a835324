/*
 * Paints a synthetic moving picture, encodes it through the capture encoder into an in-memory UDP
 * socket, and sorts the recorded datagrams into frames by RTP timestamp. The cached entry point
 * wraps that encode with a file named after the shape: it tries the file, takes a file lock, tries
 * again, and only then encodes and stores. Sharing one file between processes rests on the encode
 * being repeatable, which comes from the seeded noise, the pinned processor and the environment
 * lookups answered here. Cache trouble of any kind falls back to encoding, so errors come from the
 * encode alone.
 */
#include "tools/loss_road/road_stream.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

#include "common/byte_order.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/sim/udp.hpp"

namespace kestrune::tools::loss_road {

namespace pe = platform::encoder;
using capture::encode::EncoderParams;
using capture::encode::NvencEncoder;

namespace {

constexpr std::size_t kRtpTimestampAt = 4;

// libx264's sliced threads under a bit budget make each frame's bits depend
// on how its threads were scheduled, so two encodes of the same pictures
// differed from the first frame on and a road's figures with them. The
// encoder's threads take the affinity of the thread that opens it: on one
// processor they run in turn and the stream repeats exactly.
class OneProcessor {
 public:
  // Takes the first processor the thread is already allowed on, so a restricted affinity mask is
  // respected. If the mask cannot be read or set, the encode still runs, without the guarantee
  // that it repeats.
  OneProcessor() {
#ifdef __linux__
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
      break;
    }
#endif
  }
  // Affinity belongs to the calling thread, so the object must be destroyed on the thread that
  // made it.
  ~OneProcessor() {
#ifdef __linux__
    if (pinned_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
#ifdef __linux__
  cpu_set_t saved_{};
#endif
  bool pinned_ = false;
};

// A gradient that drifts, a bright box that crosses the picture, and a patch
// of fresh noise every frame, so that every picture costs its share of bits.
void paint(Bytes& px, std::uint32_t w, std::uint32_t h, std::uint64_t frame, std::mt19937& noise) {
  const auto f = static_cast<std::uint32_t>(frame);
  // The box moves 7 pixels a frame and wraps before it would leave the picture: at width 1280 the
  // modulus is 960, so frame 137 puts it at 959 and frame 138 at 6. Widths up to 320 use modulus
  // 1, which avoids a zero divisor and pins the box to the left edge.
  const std::uint32_t box_x = (f * 7) % (w > 320 ? w - 320 : 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = px.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = row + std::size_t{x} * 4;
      const bool box = x >= box_x && x < box_x + 320 && y >= 200 && y < 420;
      // The casts wrap past 255, so the gradient keeps drifting however large the frame number
      // gets.
      p[0] = box ? 240 : static_cast<std::uint8_t>((x + f * 2) / 6);
      p[1] = box ? 240 : static_cast<std::uint8_t>((y + f) / 3);
      p[2] = box ? 60 : static_cast<std::uint8_t>((x + y) / 10);
      p[3] = 255;
    }
  }
  // The patch starts at the centre and spans a fifth of each side, so it stays inside the picture:
  // 256 by 144 pixels from (640, 360) at 1280x720.
  const std::uint32_t pw = w / 5;
  const std::uint32_t ph = h / 5;
  for (std::uint32_t y = 0; y < ph; ++y) {
    std::uint8_t* row = px.data() + (std::size_t{y} + h / 2) * w * 4 + std::size_t{w / 2} * 4;
    for (std::uint32_t x = 0; x < pw; ++x) {
      // One draw fills three channels. The generator runs on from frame to frame, so a picture's
      // noise depends on all frames before it having been painted in order.
      const auto v = static_cast<std::uint32_t>(noise());
      row[x * 4] = static_cast<std::uint8_t>(v);
      row[x * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
      row[x * 4 + 2] = static_cast<std::uint8_t>(v >> 16);
    }
  }
}

}  // namespace

std::size_t RoadStream::datagrams() const {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

Result<RoadStream, std::string> encode_stream(const StreamShape& shape) {
  pe::quiet_library_log();
  // Must stand before the encoder is created, since new threads inherit the affinity of their
  // creator. It is destroyed after the encoder, when the old mask comes back.
  const OneProcessor repeatable;
  // A slot shared with the open callback below: the socket is made later and handed away, so its
  // recording is kept reachable from here.
  auto socket_state = std::make_shared<std::shared_ptr<platform::sim::RecordingUdpState>>();
  EncoderParams p;
  p.dest = "rtp://127.0.0.1:9";
  p.width = p.source_width = shape.width;
  p.height = p.source_height = shape.height;
  p.fps = shape.fps;
  p.bitrate_kbps = shape.kbps;
  p.low_latency = true;
  auto runtime = pe::libav_encode_runtime({"libx264"});
  capture::encode::EncoderDeps deps;
  // A raw pointer: the runtime is declared before the encoder so that it outlives it.
  deps.runtime = runtime.get();
  deps.debug_log = [](std::string_view) {};
  // Answers each lookup with "unset", so variables of the machine running this cannot change the
  // stream through this hook.
  deps.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Sent inline into memory: every datagram, in order, none paced or dropped.
  deps.sender.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KESTRUNE_RTP_INLINE") return std::string("1");
    return std::nullopt;
  };
  deps.sender.open = [socket_state](platform::IpFamily family)
      -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
    auto s = std::make_unique<platform::sim::RecordingUdpSocket>(family);
    *socket_state = s->state();
    return std::unique_ptr<platform::UdpSocket>(std::move(s));
  };
  auto encoder = NvencEncoder::create(p, pe::host_memory_device(), deps);
  if (!encoder) return Err("the encoder did not start: " + encoder.error());

  Bytes pixels(std::size_t{shape.width} * shape.height * 4);
  pe::ImageTexture texture(pixels, shape.width, shape.height);
  std::mt19937 noise(shape.seed);
  const std::uint64_t count = std::uint64_t{shape.seconds} * shape.fps;
  for (std::uint64_t i = 0; i < count; ++i) {
    paint(pixels, shape.width, shape.height, i, noise);
    if (auto r = (*encoder)->submit(texture, i); !r) return Err("frame " + std::to_string(i) + ": " + r.error());
  }
  (*encoder)->close();
  // Empty when no socket was ever opened; an opened socket that recorded no RTP is caught by the
  // check on the frames further down.
  if (!*socket_state) return Err(std::string("the encoder sent nothing"));

  RoadStream out;
  out.fps = shape.fps;
  std::optional<std::uint32_t> ts;
  for (auto& d : (*socket_state)->sent()) {
    // Shorter than the fixed RTP header, so there is no whole header to read a timestamp from.
    if (d.size() < 12) continue;
    const auto t = load_be<std::uint32_t>(d, kRtpTimestampAt);
    // A change of timestamp opens a new frame: timestamps 0, 0, 0, 1500, 1500 give frames of three
    // and two datagrams. The optional lets the first datagram open a frame even when its timestamp
    // is 0.
    if (!ts || *ts != t) out.frames.emplace_back();
    ts = t;
    out.frames.back().push_back(std::move(d));
  }
  if (out.frames.empty()) return Err(std::string("the encoder sent no RTP"));
  return out;
}

namespace {

// "KLRS1", then fps, the frame count, and per frame its datagram count and
// each datagram's length and bytes, all little-endian 32-bit.
constexpr char kCacheMagic[] = "KLRS1";

void put_u32(std::ofstream& out, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  out.write(reinterpret_cast<const char*>(b), 4);
}

bool get_u32(std::ifstream& in, std::uint32_t& v) {
  unsigned char b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
  v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  return true;
}

// Returns nothing for a missing, cut, foreign or overlong file alike; the caller then encodes
// afresh.
std::optional<RoadStream> read_cache(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The array size counts the terminating zero, so six bytes are compared, as many as the writer
  // puts out.
  char magic[sizeof kCacheMagic] = {};
  if (!in.read(magic, sizeof magic) || std::string_view(magic, sizeof magic) != std::string_view(kCacheMagic, sizeof kCacheMagic))
    return std::nullopt;
  RoadStream s;
  std::uint32_t frames = 0;
  // The counts are bounded before they size a vector, so a damaged file cannot ask for a huge
  // allocation. The datagram counts and lengths below are bounded for the same reason.
  if (!get_u32(in, s.fps) || !get_u32(in, frames) || frames > 1'000'000) return std::nullopt;
  s.frames.resize(frames);
  for (auto& f : s.frames) {
    std::uint32_t n = 0;
    if (!get_u32(in, n) || n > 100'000) return std::nullopt;
    f.resize(n);
    for (auto& d : f) {
      std::uint32_t len = 0;
      if (!get_u32(in, len) || len > 65'536) return std::nullopt;
      d.resize(len);
      if (!in.read(reinterpret_cast<char*>(d.data()), len)) return std::nullopt;
    }
  }
  if (s.frames.empty() || in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
  return s;
}

void write_cache(const RoadStream& s, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Written aside and renamed: processes that start together each see a
  // whole file or none.
  auto part = file;
  part += ".part" + std::to_string(::getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(kCacheMagic, sizeof kCacheMagic);
    put_u32(out, s.fps);
    put_u32(out, static_cast<std::uint32_t>(s.frames.size()));
    for (const auto& f : s.frames) {
      put_u32(out, static_cast<std::uint32_t>(f.size()));
      for (const auto& d : f) {
        put_u32(out, static_cast<std::uint32_t>(d.size()));
        out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
      }
    }
    // Stream errors stick, so this one check also covers a failed open and the writes before it.
    // The enclosing block closes the file before the rename.
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(part, ec);
      return;
    }
  }
  std::filesystem::rename(part, file, ec);
  if (ec) std::filesystem::remove(part, ec);
}

}  // namespace

Result<RoadStream, std::string> cached_stream(const StreamShape& shape, const std::filesystem::path& dir) {
  // The name holds the shape alone, as in stream-1280x720-60fps-15000k-26s-1.bin. After a change
  // to the painting or the encoder settings, kCacheMagic must change too, or old files are still
  // accepted.
  const auto file = dir / ("stream-" + std::to_string(shape.width) + "x" + std::to_string(shape.height) + "-" +
                           std::to_string(shape.fps) + "fps-" + std::to_string(shape.kbps) + "k-" +
                           std::to_string(shape.seconds) + "s-" + std::to_string(shape.seed) + ".bin");
  if (auto s = read_cache(file)) return std::move(*s);
  // Test processes that start together wait for the first one's encode
  // rather than each making its own.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto lock_path = file;
  lock_path += ".lock";
  // The lock has its own file because the rename replaces the stream file, and a lock held on the
  // replaced one would no longer keep newcomers out. If it cannot be opened, the work goes on
  // unlocked at the cost of a possible second encode.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  auto made = [&]() -> Result<RoadStream, std::string> {
    // Another process may have finished the file while this one waited for the lock.
    if (auto s = read_cache(file)) return std::move(*s);
    auto fresh = encode_stream(shape);
    if (fresh) write_cache(*fresh, file);
    return fresh;
  }();
  // Closing releases the lock, and must follow the write so that the next process finds the file.
  if (lock >= 0) ::close(lock);
  return made;
}

}  // namespace kestrune::tools::loss_road
