// The host's media over the session on 1200-byte RTP datagrams, side by
// side in one run: the whole road (loopback UDP into the intake port, the
// intake thread, the video forwarder, the session's seal and send to a
// drained loopback socket) against sealing the same payloads alone with the
// session cipher (the yardstick); the road again with XOR parity at 200 per
// mille against parity off; and XorParity::push per packet against a memcpy
// of the packet.
//
// Targets: the road at parity 0 runs at least 60 % of the seal-alone rate;
// XOR parity at 200 per mille costs at most 15 % more per media packet; push
// costs at most 3x the memcpy. Beside the XOR figure stands the same per
// packet sent (every fifth media packet brings a parity packet, sealed and
// sent like it), with no target of its own.
//
// The host's recording tap, in the same run: ForwarderState::take per
// datagram with the session's recording slot filled by a running recorder
// against the slot empty. Target: at most 1.2x. Beside it, with no target,
// the floor of any shared hand-over: the same step handing each stored
// datagram, shared, to a sleeping thread woken in runs that reads its
// header, its count dropped by that thread or, as the recorder's queue
// does, on the forwarder's side; and that hand-over's two costs alone, a
// count's change and a buffer's refill after the other core had them.
//
// Sealing alone makes no system call, and every packet of the road crosses
// loopback UDP twice (in and out), so beside it stands a second yardstick
// bound by the same sockets: one thread that takes the datagrams from the
// same kind of intake port in batches, seals each and sends them on to the
// same drained port in batches, with nothing else in between; and the same
// loop without the seal, the most loopback UDP in and out allows. Their
// ratios have no target of their own; they show how much of the road is
// the sockets.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <semaphore>
#include <span>
#include <string_view>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/host/media_forward.hpp"
#include "app/host/media_xor_parity.hpp"
#include "app/host/video_intake.hpp"
#include "app/recording/host_side.hpp"
#include "app/recording/recorder.hpp"
#include "bench/support/reporters.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/descriptor.hpp"
#include "platform/udp.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrune;
using namespace kestrune::app::host;
namespace conn = core::connection;
using core::crypto::Role;

constexpr std::size_t kDatagram = 1200;
constexpr std::uint64_t kSessionId = 0x4D06;
constexpr const char* kSealAlone = "SessionCipher/seal 1201-byte payload";
constexpr const char* kRoad0 = "intake+forwarder+seal, parity 0";
constexpr const char* kRoadXor = "intake+forwarder+seal, XOR 200 per mille";
// The same per packet sent into the session, media and parity alike.
constexpr const char* kRoadXorSent = "XOR 200 per mille, per packet sent";
// Without the session: where the road's time goes.
constexpr const char* kRoadNoSession = "intake+forwarder, nothing sent (no target)";
constexpr const char* kRawLoop = "raw UDP batch recv+seal+send, one thread";
// The same loop without the seal: what loopback UDP in and out allows at best.
constexpr const char* kRawNoSeal = "raw UDP batch recv+send, no seal";
constexpr const char* kPush = "XorParity/push 1200 bytes";
constexpr const char* kMemcpy = "memcpy 1200 bytes";
constexpr const char* kTakeEmptySlot = "ForwarderState::take, empty recording slot";
constexpr const char* kTakeFilledSlot = "ForwarderState::take, recording slot filled";
// The part of a filled slot no recorder can avoid: the datagram handed,
// shared, to another thread that reads its header.
constexpr const char* kBareHandOver = "ForwarderState::take + hand-over, reader drops";
constexpr const char* kHandOverQueueWay = "ForwarderState::take + hand-over, queue's way";
constexpr const char* kHandOverWokenOften = "ForwarderState::take + hand-over, woken per 256";
// The hand-over's pieces, each with and without the reader's touch.
constexpr const char* kCountThere = "ForwarderState piece: count +1 -1, touched there";
constexpr const char* kCountHere = "ForwarderState piece: count +1 -1, not there";
constexpr const char* kBufferThere = "ForwarderState piece: buffer refill, read there";
constexpr const char* kBufferHere = "ForwarderState piece: buffer refill, not there";
constexpr auto kRoadRun = std::chrono::milliseconds(1500);
constexpr int kRoadRounds = 5;
// Datagrams in flight between the producer and the session, so the intake
// socket never overflows and the rate is the road's own.
constexpr std::uint64_t kInFlight = 512;
// Datagrams per system call of the producer, the drain and the raw loop.
constexpr std::size_t kBatch = 32;

Bytes rtp(std::uint16_t seq) {
  Bytes d(kDatagram, 0x5A);
  d[0] = 0x80;
  d[1] = kVideoPayloadType;
  store_be<std::uint16_t>(d.data() + 2, seq);
  store_be<std::uint32_t>(d.data() + 4, seq / 8u * 3000u);
  return d;
}

core::crypto::SessionCipherRef cipher(Role role) {
  core::crypto::HandshakeHash hash{};
  core::crypto::AeadKey a;
  a.fill(1);
  core::crypto::AeadKey b;
  b.fill(2);
  return core::crypto::SessionCipher::from_v6(hash, a, b, role);
}

void seal_alone(benchmark::State& state) {
  auto c = cipher(Role::Responder);
  const Bytes payload = media_packets::frame(kVideoPacketKind, rtp(1));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    Bytes buffer;
    buffer.reserve(payload.size() + kMediaPacketSpare);
    buffer.assign(payload.begin(), payload.end());
    core::crypto::seal_in_place(*c, seq++, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void xor_push(benchmark::State& state) {
  XorParity x;
  x.set_group_size(5);
  const Bytes d = rtp(1);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    auto p = x.push(seq++, d);
    benchmark::DoNotOptimize(p);
  }
}

void plain_memcpy(benchmark::State& state) {
  const Bytes d = rtp(1);
  Bytes out(kDatagram);
  for (auto _ : state) {
    std::memcpy(out.data(), d.data(), d.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// The forwarder's step per datagram with the recording tap of a host
// session; `filled` puts a running recorder's feed into the slot (its writer
// thread takes the datagrams as it would in a recorded session).
void take_with_slot(benchmark::State& state, bool filled) {
  namespace rec = kestrune::app::recording;
  ForwarderState forwarder(std::nullopt, platform::system_clock());
  auto slot = std::make_shared<rec::host_side::FeedSlot>();
  std::optional<rec::Recorder> recorder;
  if (filled) {
    rec::RecorderConfig config;
    config.ffmpeg = "ffmpeg";
    config.dir = std::filesystem::temp_directory_path() / "kestrune-bench-recording";
    config.stem = "bench";
    config.on_event = [](const rec::RecorderEvent&) {};
    auto started = rec::Recorder::start(std::move(config));
    if (!started) {
      state.SkipWithError("the recorder did not start");
      return;
    }
    recorder.emplace(std::move(started).value());
    slot->fill(recorder->feed());
  }
  MediaTaps taps;
  taps.tap_video = [slot](const std::shared_ptr<const Bytes>& datagram) { slot->push_video(datagram); };
  std::uint16_t seq = 0;
  Bytes spare;
  const auto now = platform::system_clock().now();
  for (auto _ : state) {
    Bytes d = rtp(seq++);
    auto stored = forwarder.take(std::move(d), taps, now, &spare);
    benchmark::DoNotOptimize(stored.get());
  }
  if (recorder) (void)recorder->finish();
}
void take_empty_slot(benchmark::State& state) { take_with_slot(state, false); }

// The floor of a shared hand-over, as the recorder's queue does it: a ring
// of the queue's size, publication in runs of 256, and a reader thread that
// sleeps on a semaphore (5 ms at most) and is woken, like the recorder's
// writer, only when it sleeps and a quarter of the ring is waiting. The forwarder keeps its own count in the
// retransmission store; each cell holds one more and a view of the bytes, so
// the reader never reads the count's line. The reader reads each datagram's
// RTP header. Its count is dropped by the reader itself (`reader_drops`) or,
// as the recorder's queue does, by the forwarder's side once the reader is
// through.
struct HandOverRing {
  struct alignas(64) Cell {
    std::shared_ptr<const Bytes> shared;
    ByteView view;
  };
  std::vector<Cell> cells = std::vector<Cell>(kestrune::app::recording::kQueueCapacity);
  alignas(64) std::atomic<std::size_t> published{0};
  alignas(64) std::atomic<std::size_t> done{0};
  alignas(64) std::atomic<bool> sleeping{false};
  std::atomic<bool> running{true};
  std::counting_semaphore<(1 << 30)> ready{0};
  // The forwarder's side.
  alignas(64) std::size_t tail = 0;
  std::size_t emptied = 0;
  // Waiting datagrams at which a sleeping reader is woken, as the recorder's
  // queue has it (a quarter of the queue).
  std::size_t wake_mark = kestrune::app::recording::kQueueCapacity / 4;

  static constexpr std::size_t kRun = 256;

  // Writer-like: waits for a run, at most 5 ms.
  std::size_t wait_for(std::size_t read) {
    if (std::size_t end = published.load(std::memory_order_acquire); end != read) return end;
    sleeping.store(true, std::memory_order_seq_cst);
    if (std::size_t end = published.load(std::memory_order_acquire); end != read) {
      sleeping.store(false, std::memory_order_relaxed);
      return end;
    }
    (void)ready.try_acquire_for(std::chrono::milliseconds(5));
    sleeping.store(false, std::memory_order_relaxed);
    return published.load(std::memory_order_acquire);
  }
  void stop() {
    running = false;
    ready.release();
  }
  // Producer: publishes every run and wakes a sleeping reader.
  void publish() {
    if (tail % kRun != 0) return;
    published.store(tail, std::memory_order_release);
    if (tail - done.load(std::memory_order_relaxed) >= wake_mark && sleeping.load(std::memory_order_relaxed) &&
        sleeping.exchange(false, std::memory_order_acq_rel))
      ready.release();
  }
};

void take_bare_hand_over(benchmark::State& state, bool reader_drops, std::size_t wake_mark = 0) {
  auto ring = std::make_shared<HandOverRing>();
  if (wake_mark != 0) ring->wake_mark = wake_mark;
  std::thread reader([ring, reader_drops] {
    std::size_t read = 0;
    std::uint32_t sum = 0;
    while (ring->running.load(std::memory_order_relaxed)) {
      const std::size_t end = ring->wait_for(read);
      for (; read != end; ++read) {
        auto& cell = ring->cells[read % ring->cells.size()];
        sum += load_be<std::uint16_t>(cell.view.data() + 2) + cell.view[12];
        if (reader_drops) cell.shared.reset();
      }
      ring->done.store(read, std::memory_order_release);
    }
    benchmark::DoNotOptimize(sum);
  });
  ForwarderState forwarder(std::nullopt, platform::system_clock());
  MediaTaps taps;
  taps.tap_video = [ring, reader_drops](const std::shared_ptr<const Bytes>& datagram) {
    HandOverRing& r = *ring;
    const std::size_t done = r.done.load(std::memory_order_acquire);
    if (!reader_drops && r.emptied != done) r.cells[r.emptied++ % r.cells.size()].shared.reset();
    if (reader_drops) r.emptied = done;
    if (r.tail - r.emptied >= r.cells.size()) return;  // full: dropped
    auto& cell = r.cells[r.tail++ % r.cells.size()];
    cell.shared = datagram;
    cell.view = ByteView(*datagram);
    r.publish();
  };
  std::uint16_t seq = 0;
  Bytes spare;
  const auto now = platform::system_clock().now();
  for (auto _ : state) {
    Bytes d = rtp(seq++);
    auto stored = forwarder.take(std::move(d), taps, now, &spare);
    benchmark::DoNotOptimize(stored.get());
  }
  ring->stop();
  reader.join();
}
void take_hand_over_reader_drops(benchmark::State& state) { take_bare_hand_over(state, true); }
void take_hand_over_forwarder_drops(benchmark::State& state) { take_bare_hand_over(state, false); }
// The same, the reader woken at every run of 256: what the wakes cost.
void take_hand_over_woken_often(benchmark::State& state) { take_bare_hand_over(state, false, HandOverRing::kRun); }

// The pieces of a hand-over, one at a time, in lockstep with a reader
// thread over a ring of 4,096 datagrams (1200 bytes each, counted as the
// store's are): the forwarder's side works on the datagram the reader was
// handed 2,048 steps before, then publishes one more (in runs of 256, the
// reader woken as above). With `reader_touches`, the reader did its part on
// each datagram first; without, it only follows the index, so the
// difference is what the other core's touch costs.
enum class Piece : std::uint8_t {
  count,   // an increment and a decrement of the datagram's count
  buffer,  // the buffer filled again with a new datagram's bytes (the reader read every line)
};
void lockstep_piece(benchmark::State& state, Piece piece, bool reader_touches) {
  auto ring = std::make_shared<HandOverRing>();
  std::vector<std::shared_ptr<Bytes>> datagrams;
  for (std::size_t i = 0; i < ring->cells.size(); ++i) datagrams.push_back(std::make_shared<Bytes>(rtp(0)));
  std::thread reader([ring, &datagrams, piece, reader_touches] {
    std::size_t read = 0;
    std::uint64_t sum = 0;
    while (ring->running.load(std::memory_order_relaxed)) {
      const std::size_t end = ring->wait_for(read);
      for (; read != end; ++read) {
        if (!reader_touches) continue;
        const auto& d = datagrams[read % datagrams.size()];
        if (piece == Piece::count) {
          std::shared_ptr<Bytes> held = d;
          benchmark::DoNotOptimize(held.get());
        } else {
          // One byte a cache line: every line of it comes into this core.
          for (std::size_t at = 0; at < d->size(); at += 64) sum += (*d)[at];
        }
      }
      ring->done.store(read, std::memory_order_release);
    }
    benchmark::DoNotOptimize(sum);
  });
  const std::size_t behind = datagrams.size() / 2;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    HandOverRing& r = *ring;
    if (r.tail >= behind) {
      // Handed out `behind` steps ago; a reader that far behind is waited for.
      while (r.done.load(std::memory_order_acquire) + behind <= r.tail && r.running.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
      }
      const auto& d = datagrams[(r.tail - behind) % datagrams.size()];
      if (piece == Piece::count) {
        std::shared_ptr<Bytes> held = d;
        benchmark::DoNotOptimize(held.get());
      } else {
        Bytes& b = *d;
        std::memset(b.data(), 0x5A, b.size());
        store_be<std::uint16_t>(b.data() + 2, seq++);
        benchmark::ClobberMemory();
      }
    }
    ++r.tail;
    r.publish();
  }
  ring->stop();
  reader.join();
}
void count_touched_there(benchmark::State& state) { lockstep_piece(state, Piece::count, true); }
void count_untouched(benchmark::State& state) { lockstep_piece(state, Piece::count, false); }
void buffer_read_there(benchmark::State& state) { lockstep_piece(state, Piece::buffer, true); }
void buffer_unread(benchmark::State& state) { lockstep_piece(state, Piece::buffer, false); }
void take_filled_slot(benchmark::State& state) { take_with_slot(state, true); }

bool is_media(const MediaPieces& p) { return p.head.size() == 1 && p.head[0] == kVideoPacketKind; }

// Counts what the forwarder hands the session, then sends it.
class CountingSink final : public MediaSink {
 public:
  explicit CountingSink(std::shared_ptr<MediaSink> inner) : inner_(std::move(inner)) {}
  asio::awaitable<bool> send(Bytes packet) override {
    const bool media = !packet.empty() && packet[0] == kVideoPacketKind;
    bool sent = true;
    if (inner_) sent = co_await inner_->send(std::move(packet));
    if (media) media_.fetch_add(1, std::memory_order_release);
    if (sent) all_.fetch_add(1, std::memory_order_relaxed);
    co_return sent;
  }
  asio::awaitable<std::size_t> send_batch(std::span<const MediaPieces> packets) override {
    std::size_t sent = packets.size();
    if (inner_) sent = co_await inner_->send_batch(packets);
    std::uint64_t media = 0;
    for (std::size_t i = 0; i < sent; ++i) media += is_media(packets[i]) ? 1 : 0;
    media_.fetch_add(media, std::memory_order_release);
    all_.fetch_add(sent, std::memory_order_relaxed);
    co_return sent;
  }
  std::uint64_t media() const { return media_.load(std::memory_order_acquire); }
  // Every packet sent, parity included.
  std::uint64_t all() const { return all_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<MediaSink> inner_;
  std::atomic<std::uint64_t> media_{0};
  std::atomic<std::uint64_t> all_{0};
};

// A loopback socket and its port.
struct RawSocket {
  std::uint16_t port = 0;
  std::unique_ptr<platform::UdpSocket> socket;  // blocking receives with a time-out
};

RawSocket loopback_socket(int buffer_bytes) {
  auto bound = handlers::bind_loopback_udp(buffer_bytes, true, buffer_bytes);
  if (!bound) return {};
  RawSocket s;
  s.port = bound.value().port;
  s.socket = std::move(bound.value().socket);
  (void)s.socket->set_recv_timeout(std::chrono::milliseconds(50));
  return s;
}

// Sends numbered RTP datagrams in batches, never more than kInFlight ahead
// of what `done` reports handled.
class Producer {
 public:
  template <class Done>
  Producer(std::uint16_t port, Done done) {
    thread_ = std::thread([this, port, done] {
      auto opened = platform::open_udp(platform::IpFamily::V4);
      if (!opened) return;
      const platform::OwnedFd owned(opened.value()->release_descriptor());
      const int fd = owned.get();
      const auto to = platform::SocketAddress::loopback_v4(port);
      std::vector<Bytes> ring;
      for (std::uint16_t i = 0; i < 1024; ++i) ring.push_back(rtp(i));
      std::vector<ByteView> views(kBatch);
      std::uint16_t seq = 0;
      while (running_.load(std::memory_order_relaxed)) {
        if (produced_ - done() + kBatch > kInFlight) {
          // Asleep rather than spinning: the road's threads need the cores.
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          continue;
        }
        for (std::size_t i = 0; i < kBatch; ++i) {
          Bytes& d = ring[(seq + i) % ring.size()];
          store_be<std::uint16_t>(d.data() + 2, static_cast<std::uint16_t>(seq + i));
          views[i] = d;
        }
        std::size_t sent = 0;
        while (sent < kBatch) {
          auto n = platform::send_batch(fd, to, std::span(views).subspan(sent));
          if (!n) break;
          sent += n.value();
        }
        seq = static_cast<std::uint16_t>(seq + sent);
        produced_ += sent;
      }
    });
  }
  ~Producer() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::uint64_t produced_ = 0;
  std::thread thread_;
};

// Reads and drops what arrives, in batches, with coalescing on as a node's
// sockets have it (the peer node it stands for).
class Drain {
 public:
  Drain() : socket_(loopback_socket(8 << 20)) {
    if (!socket_.socket) return;
    fd_ = platform::OwnedFd(socket_.socket->release_descriptor());
    (void)platform::enable_receive_coalescing(fd_.get());
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(kBatch * 65536);
      std::vector<platform::DatagramSlot> slots(kBatch);
      for (std::size_t i = 0; i < kBatch; ++i) slots[i].buffer = std::span(buffer).subspan(i * 65536, 65536);
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      while (running_.load(std::memory_order_relaxed)) {
        if (::poll(&p, 1, 50) > 0) (void)platform::receive_batch(fd_.get(), slots);
      }
    });
  }
  ~Drain() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return socket_.port; }

 private:
  RawSocket socket_;
  platform::OwnedFd fd_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

double rate_over(const std::function<std::uint64_t()>& count) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  const std::uint64_t before = count();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRoadRun);
  const std::uint64_t after = count();
  const auto t1 = std::chrono::steady_clock::now();
  return static_cast<double>(after - before) / std::chrono::duration<double>(t1 - t0).count();
}

// The UDP-bound yardstick: batches in from the intake-like port, each
// datagram framed (kind byte) and sealed in a buffer of its own, batches out
// to the drain; one thread, nothing else. Without `seal` it only frames.
double raw_loop_rate(bool seal = true) {
  Drain drain;
  RawSocket in = loopback_socket(kIntakeSocketBufferBytes);
  if (!in.socket || drain.port() == 0) return 0;
  auto out_socket = platform::open_udp(platform::IpFamily::V4);
  if (!out_socket) return 0;
  const platform::OwnedFd out_owned(out_socket.value()->release_descriptor());
  const int out_fd = out_owned.get();
  const auto to = platform::SocketAddress::loopback_v4(drain.port());
  std::atomic<std::uint64_t> handled{0};
  std::atomic<bool> running{true};
  std::thread loop([&] {
    auto c = cipher(Role::Responder);
    std::vector<std::uint8_t> buffer(kBatch * 2048);
    std::vector<platform::ReceiveSlot> slots(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) slots[i].buffer = std::span(buffer).subspan(i * 2048, 2048);
    std::vector<Bytes> sealed(kBatch);
    for (auto& b : sealed) b.reserve(2048 + kMediaPacketSpare);
    std::vector<ByteView> views(kBatch);
    std::uint64_t seq = 0;
    while (running.load(std::memory_order_relaxed)) {
      auto got = in.socket->recv_batch(slots);
      if (!got) continue;
      const std::size_t n = got.value();
      for (std::size_t i = 0; i < n; ++i) {
        Bytes& b = sealed[i];
        b.clear();
        b.push_back(kVideoPacketKind);
        b.insert(b.end(), slots[i].buffer.begin(), slots[i].buffer.begin() + static_cast<std::ptrdiff_t>(slots[i].got.size));
        if (seal) core::crypto::seal_in_place(*c, seq++, b);
        views[i] = b;
      }
      std::size_t sent = 0;
      while (sent < n) {
        auto k = platform::send_batch(out_fd, to, std::span(views).first(n).subspan(sent));
        if (!k) break;
        sent += k.value();
      }
      handled.fetch_add(n, std::memory_order_release);
    }
  });
  double rate = 0;
  {
    Producer producer(in.port, [&] { return handled.load(std::memory_order_acquire); });
    rate = rate_over([&] { return handled.load(std::memory_order_acquire); });
  }
  running = false;
  loop.join();
  return rate;
}

// Media packets per second through the whole road; `sent_per_media`, when
// given, gets the packets sent (parity included) per media packet.
double road_rate(std::uint16_t permille, bool through_session = true, double* sent_per_media = nullptr) {
  core::runtime::Runtime rt{2, 1};
  Drain drain;
  if (drain.port() == 0) return 0;

  conn::NodeIdentity id{};
  id[0] = 3;
  auto node = conn::Node::bind("bench-host", {}, conn::SocketAddress::loopback_v4(0), conn::SocketAddress::loopback_v4(9),
                               id, conn::NetworkMode::Auto, {.runtime = &rt});
  if (!node) return 0;
  auto fut = asio::co_spawn(
      core::runtime::executor(rt),
      [&]() -> asio::awaitable<std::optional<conn::Session>> {
        auto locked = co_await lock_state(core_of(*node.value()));
        co_return install_session(core_of(*node.value()), 
            *locked, kSessionId,
            conn::NewSession{.peer_addr = conn::SocketAddress::loopback_v4(drain.port()), .cipher = cipher(Role::Responder)});
      },
      asio::use_future);
  auto session = std::make_shared<conn::Session>(std::move(*fut.get()));

  auto sink = std::make_shared<CountingSink>(through_session ? session_media_sink(session) : nullptr);
  auto cell = std::make_shared<ParityPermille>(permille);
  VideoIntakeParts parts;
  parts.executor = core::runtime::executor(rt);
  parts.sink = sink;
  parts.media_nack_sender = std::make_shared<MediaNackCell>();
  parts.stream_tasks = std::make_shared<TaskList>();
  if (permille != 0) parts.parity = ParityChoice{ParityMode::xor_parity, cell};
  auto ports = handlers::start_video_intake(parts);
  if (!ports) return 0;

  double rate = 0;
  {
    Producer producer(ports->video, [&] { return sink->media(); });
    rate = rate_over([&] { return sink->media(); });
  }
  if (sent_per_media && sink->media() != 0)
    *sent_per_media = static_cast<double>(sink->all()) / static_cast<double>(sink->media());
  for (auto& t : parts.stream_tasks->take_all()) t.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rt.shutdown();
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The road's rounds run unless --benchmark_filter names none of them.
bool road_wanted(int argc, char** argv) {
  constexpr std::string_view kFilterFlag = "--benchmark_filter=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFilterFlag)) continue;
    const std::regex filter{std::string(arg.substr(kFilterFlag.size()))};
    for (const char* name : {kRoad0, kRoadXor, kRoadNoSession, kRawLoop, kRawNoSeal}) {
      if (std::regex_search(name, filter)) return true;
    }
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool road = road_wanted(argc, argv);
  auto ns = kestrune::bench::run_alternating(
      argc, argv,
      {{kSealAlone, seal_alone},
       {kPush, xor_push},
       {kMemcpy, plain_memcpy},
       {kTakeEmptySlot, take_empty_slot},
       {kTakeFilledSlot, take_filled_slot},
       {kBareHandOver, take_hand_over_reader_drops},
       {kHandOverQueueWay, take_hand_over_forwarder_drops},
       {kHandOverWokenOften, take_hand_over_woken_often},
       {kCountThere, count_touched_there},
       {kCountHere, count_untouched},
       {kBufferThere, buffer_read_there},
       {kBufferHere, buffer_unread}});

  // The road in alternating rounds, so a busy machine slows both alike.
  std::vector<double> off;
  std::vector<double> with_xor;
  double xor_sent_per_media = 0;
  std::vector<double> no_session;
  std::vector<double> raw;
  std::vector<double> raw_no_seal;
  for (int round = 0; road && round < kRoadRounds; ++round) {
    off.push_back(road_rate(0));
    with_xor.push_back(road_rate(200, true, &xor_sent_per_media));
    no_session.push_back(road_rate(0, false));
    raw.push_back(raw_loop_rate());
    raw_no_seal.push_back(raw_loop_rate(false));
  }
  if (const double pps = median(no_session); pps > 0) ns[kRoadNoSession] = 1e9 / pps;
  if (const double pps = median(raw); pps > 0) ns[kRawLoop] = 1e9 / pps;
  if (const double pps = median(raw_no_seal); pps > 0) ns[kRawNoSeal] = 1e9 / pps;
  const double off_pps = median(off);
  const double xor_pps = median(with_xor);
  if (off_pps > 0) ns[kRoad0] = 1e9 / off_pps;
  if (xor_pps > 0) ns[kRoadXor] = 1e9 / xor_pps;
  if (xor_pps > 0 && xor_sent_per_media > 0) ns[kRoadXorSent] = 1e9 / (xor_pps * xor_sent_per_media);

  std::printf("\n%zu-byte RTP datagrams (medians):\n", kDatagram);
  for (const char* name :
       {kSealAlone, kRawNoSeal, kRawLoop, kRoad0, kRoadXor, kRoadXorSent, kRoadNoSession, kPush, kMemcpy,
        kTakeEmptySlot, kTakeFilledSlot, kBareHandOver, kHandOverQueueWay, kHandOverWokenOften, kCountHere, kCountThere, kBufferHere,
        kBufferThere}) {
    auto it = ns.find(name);
    if (it == ns.end()) {
      std::printf("  %-44s not measured\n", name);
      continue;
    }
    const double pps = 1e9 / it->second;
    std::printf("  %-44s %12.0f packets/s %9.1f Mbit/s %8.0f ns each\n", name, pps, pps * kDatagram * 8 / 1e6,
                it->second);
  }
  kestrune::bench::print_ratios(
      {{"road at parity 0 vs sealing alone", kSealAlone, kRoad0, 0.60},
       {"road with XOR at 200 per mille vs parity 0, per media packet", kRoad0, kRoadXor, 1.0 / 1.15},
       {"XorParity::push vs memcpy of the packet", kMemcpy, kPush, 1.0 / 3.0},
       {"forwarder per datagram with a filled recording slot vs an empty slot", kTakeEmptySlot, kTakeFilledSlot,
        1.0 / 1.2},
       {"forwarder per datagram with a bare shared hand-over to a reading thread vs an empty slot (no target)",
        kTakeEmptySlot, kBareHandOver, 0},
       {"forwarder per datagram with a bare hand-over, its count dropped on the forwarder's side, vs an empty "
        "slot (no target)",
        kTakeEmptySlot, kHandOverQueueWay, 0},
       {"forwarder per datagram with a filled recording slot vs the bare hand-over the recorder's way (no target)",
        kHandOverQueueWay, kTakeFilledSlot, 0},
       {"forwarder per datagram with the bare hand-over woken every 256 vs woken at a quarter of the queue (no "
        "target)",
        kHandOverQueueWay, kHandOverWokenOften, 0},
       {"a count's +1 -1 after the reader's core touched it vs untouched (no target)", kCountHere, kCountThere, 0},
       {"a buffer refilled after the reader's core read it vs unread (no target)", kBufferHere, kBufferThere, 0},
       {"road with XOR at 200 per mille vs parity 0, per packet sent (no target)", kRoad0, kRoadXorSent, 0},
       {"road at parity 0 vs the raw UDP recv+seal+send loop (no target)", kRawLoop, kRoad0, 0},
       {"raw UDP recv+send, no seal, vs sealing alone (no target)", kSealAlone, kRawNoSeal, 0}},
      ns);
  return 0;
}
