/*
 * Plays a recorded stream through the host's real media forwarder and the viewer's real hold task,
 * joined by a simulated lossy link, and measures what was lost and repaired. Everything runs on
 * one thread: a manual clock moves in small steps, and after each hand-over the io_context is
 * polled until nothing is ready, so delays cost no real time. Media goes down the link and out of
 * the hold task to a real loopback UDP socket; requests, statistics and pings go up it and feed
 * the host's repair and parity handlers. Road holds the link's queues, the loss draws and each
 * packet's fate, from which the final counts are made.
 */
#include "tools/loss_road/road.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "app/host/media_feedback.hpp"
#include "app/host/media_forward.hpp"
#include "app/host/media_stats.hpp"
#include "app/play/hold/hold.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/wire/stream_control.hpp"
#include "platform/udp.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::tools::loss_road {

namespace asio = boost::asio;
namespace host = app::host;
namespace hold = app::play::hold;
namespace runtime = core::runtime;
namespace wire = core::service::wire;
using namespace std::chrono_literals;
using platform::MonoTime;

namespace {

// Simulated time per turn of the main loop, and so the resolution at which frames, arrivals and
// timers are seen.
constexpr auto kStep = 1ms;
// Sequence numbers have 16 bits. A stream must stay below this many datagrams, so that a number
// names a single packet in the fates.
constexpr std::size_t kSeqCycle = 65536;
// 8 MiB asked for, so that a burst of packets can wait in the socket until it is drained.
constexpr int kViewerReceiveBuffer = 8 << 20;
constexpr std::uint8_t kVideoKind = 1;
constexpr std::uint8_t kXorKind = 3;
constexpr std::uint8_t kRsKind = 4;
// The hold task's window tick and silence limit.
constexpr auto kWindowTick = 2s;
// Used with kWindowTick at the end of run_road, to work out when the session would have ended had
// only pongs counted as signs of life.
constexpr auto kSilence = 5s;

// What the road knows of one media packet of the stream.
struct PacketFate {
  bool counted = false;     // its frame falls in the counted span
  bool sent = false;        // the host sent it once
  bool lost_first = false;  // that first send was lost on the way
  bool delivered = false;   // it reached the viewer program's port
};

// What travels from the viewer to the host.
struct Ping {};
using Upward = std::variant<wire::DataMsg, Ping>;

// Both directions of the link and the packets' fates, shared by the two
// ends of the road.
struct Road {
  // Held by reference, so the settings and the clock must outlive the road.
  const RoadSettings& settings;
  runtime::ManualClock& clock;
  MonoTime start{};
  // Each pattern has its own seed, and four per run keep neighbouring runs apart: a settings seed
  // of 1 gives 5 to 8, and 2 gives 9 to 12.
  LossPattern down_loss;
  LossPattern up_loss;
  // The keepalive's own draws for random loss, so that its fates do not
  // shift with the media and requests around it (the stream differs a
  // little from run to run).
  LossPattern ping_loss;
  LossPattern pong_loss;
  DelayLine<Bytes> down;
  DelayLine<Upward> up;
  // Keyed by the stream's sequence number. Entries are created on first access by the producer,
  // the sender or the viewer's port, whichever touches the number first.
  std::unordered_map<std::uint16_t, PacketFate> fates;
  std::vector<std::chrono::milliseconds> pongs_in;  // when each pong reached the viewer
  RoadResult result;

  Road(const RoadSettings& s, runtime::ManualClock& c)
      : settings(s),
        clock(c),
        start(c.now()),
        down_loss(s.seed * 4 + 1),
        up_loss(s.seed * 4 + 2),
        ping_loss(s.seed * 4 + 3),
        pong_loss(s.seed * 4 + 4) {}

  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  }
  // Counting starts measure_from after the start, which leaves the time before it out of the
  // counters.
  bool counting() const { return since_start() >= settings.measure_from; }
  // The last phase in list order that has begun wins, so phases must be listed by rising start.
  // With phases from 0 s and 10 s, a packet at 12 s gets the second shape. Before the first phase
  // the default shape loses nothing.
  LossShape shape_now() const {
    LossShape shape;
    const auto t = since_start();
    for (const auto& phase : settings.loss)
      if (phase.from <= t) shape = phase.shape;
    return shape;
  }

  // The host sends one packet towards the viewer.
  void send_down(Bytes packet) {
    // Drawn once for each packet handed over here, before its kind is looked at: resends and
    // parity also move the burst state on, as they fill the medium too.
    const bool lost = down_loss.lose(shape_now());
    // The first byte is the packet's kind and the datagram follows, so the sequence number is at
    // offset 3 here and at offset 2 in the bare datagram.
    if (!packet.empty() && packet[0] == kVideoKind && packet.size() >= 5) {
      PacketFate& f = fates[load_be<std::uint16_t>(packet.data() + 3)];
      // The first send of a number is the original and its loss is remembered; later sends of the
      // same number are resends and must not overwrite that.
      if (!f.sent) {
        f.sent = true;
        f.lost_first = lost;
      } else if (counting()) {
        ++result.resends;
      }
    } else if (!packet.empty() && (packet[0] == kXorKind || packet[0] == kRsKind) && counting()) {
      ++result.parity;
    }
    // With one fixed delay and a clock that only moves forward, arrivals are pushed in time order,
    // as DelayLine needs, since it looks only at its front item.
    if (!lost) down.push(clock.now() + settings.delay, std::move(packet));
  }

  // Bursts belong to the medium, timed by the media that fill it: what the
  // viewer sends during one is lost too. (Drawn per message, a burst of the
  // sparse upward traffic would last hundreds of milliseconds.)
  void send_up(Upward item) {
    const LossShape shape = shape_now();
    const bool ping = std::holds_alternative<Ping>(item);
    LossPattern& draw = ping ? ping_loss : up_loss;
    // In burst mode the state is only read, never drawn, so upward traffic cannot shift the
    // pattern the media sees. Spared pings are settled first and make no draw at all.
    const bool lost = (ping && settings.spare_keepalive) ? false
                      : shape.burst > 1.0                 ? down_loss.in_burst()
                                                          : draw.lose(shape);
    if (!lost) up.push(clock.now() + settings.delay, std::move(item));
  }

  // The host's answer to a ping, lost as the viewer's messages are.
  void send_pong(Bytes pong) {
    const LossShape shape = shape_now();
    const bool lost = settings.spare_keepalive ? false
                      : shape.burst > 1.0       ? down_loss.in_burst()
                                                : pong_loss.lose(shape);
    // Pongs share the downward queue with the media, so they reach the viewer in order with it.
    if (!lost) down.push(clock.now() + settings.delay, std::move(pong));
  }
};

// The host's sending handle: every packet goes onto the link.
class RoadSink final : public host::MediaSink {
 public:
  explicit RoadSink(Road& road) : road_(road) {}
  // Reports success even for a packet the link loses: as with UDP, the sender learns of a loss
  // only from the viewer's feedback.
  asio::awaitable<bool> send(Bytes packet) override {
    road_.send_down(std::move(packet));
    co_return true;
  }
  // Joins each packet's head and body into one buffer, since the link carries whole packets, and
  // draws a loss for each packet on its own, not for the batch.
  asio::awaitable<std::size_t> send_batch(std::span<const host::MediaPieces> packets) override {
    for (const auto& p : packets) {
      Bytes packet;
      packet.reserve(p.head.size() + p.body.size());
      packet.insert(packet.end(), p.head.begin(), p.head.end());
      packet.insert(packet.end(), p.body.begin(), p.body.end());
      road_.send_down(std::move(packet));
    }
    co_return packets.size();
  }

 private:
  Road& road_;
};

// The session as the hold task sees it: payloads the link delivered, and
// sends that go up the link.
class RoadLink final : public hold::HostLink {
 public:
  RoadLink(Road& road, runtime::Receiver<Bytes> incoming) : road_(road), incoming_(std::move(incoming)) {}

  // Nothing in this simulation receives session messages, so they end here with a default result;
  // request_stream and bye do the same.
  asio::awaitable<SendResult> send_message(wire::Message) override { co_return SendResult{}; }
  asio::awaitable<SendResult> send_data(const wire::DataMsg& msg) override {
    if (const auto* nack = std::get_if<wire::MediaNack>(&msg)) {
      // A nack that lists sequence 0 is taken as a request for a key frame. It is recorded before
      // the link's draw, so requests that get lost count as asked too.
      if (std::find(nack->value.begin(), nack->value.end(), std::uint16_t{0}) != nack->value.end()) {
        // The time is kept for the whole run, while the counter below covers only the counted
        // span.
        road_.result.keyframe_at.push_back(road_.since_start());
        if (road_.counting()) ++road_.result.keyframe_requests;
      }
    }
    road_.send_up(msg);
    co_return SendResult{};
  }
  asio::awaitable<SendResult> ping() override {
    road_.send_up(Ping{});
    co_return SendResult{};
  }
  asio::awaitable<SendResult> request_stream(const wire::StreamReq&) override { co_return SendResult{}; }
  asio::awaitable<SendResult> bye() override { co_return SendResult{}; }
  asio::awaitable<std::optional<Bytes>> recv() override { co_return co_await incoming_.receive(); }
  std::optional<Bytes> try_recv() override { return incoming_.try_receive(); }

 private:
  Road& road_;
  runtime::Receiver<Bytes> incoming_;
};

// The viewer program's input: only the hold lines are counted.
class HoldLines final : public hold::RendererInput {
 public:
  explicit HoldLines(Road& road) : road_(road) {}
  void write(std::string_view text) override {
    const std::string line = hold::hold_line();
    // Moves past each match, so several hold lines in one write are counted one by one.
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string_view::npos; at += line.size())
      if (road_.counting()) ++road_.result.hold_lines;
  }

 private:
  Road& road_;
};

// Runs handlers until a poll finds none ready, as one handler may wake another. The restart is
// needed because an io_context that has run out of work stops, and later polls would then return
// at once. Waits on the manual clock stay pending until it is advanced.
void settle(asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

// Multiplies before dividing, so rounding does not add up from frame to frame: at 60 fps, index 1
// is due at 16,666,666 ns and index 3 at exactly 50 ms. The lower bound of 1 avoids a division by
// zero.
std::chrono::nanoseconds frame_time(std::size_t index, std::uint32_t fps) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(index) * 1'000'000'000 / std::max<std::uint32_t>(fps, 1));
}

}  // namespace

// Picks the nearest measured value without interpolating. With five samples, q = 0.5 gives 0.5 * 4
// + 0.5 = 2.5, cut to index 2, the median; q = 0.99 gives 4.46 and so index 4, the largest. No
// samples give 0.
double RoadResult::rebuild_quantile(double q) const {
  if (rebuild_ms.empty()) return 0.0;
  std::vector<double> sorted = rebuild_ms;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Returns an error if the stream or the socket cannot be used or if the hold task throws. A
// session the viewer ends by itself is still a result, with ended_at set.
Result<RoadResult, std::string> run_road(const RoadStream& stream, const RoadSettings& settings) {
  if (stream.frames.empty() || stream.fps == 0) return Err(std::string("the stream is empty"));
  if (stream.datagrams() >= kSeqCycle) return Err(std::string("the stream is longer than one sequence cycle"));

  // The viewer program's video port.
  auto opened = platform::open_udp(platform::IpFamily::V4);
  if (!opened) return Err(std::string("no UDP socket for the viewer program"));
  std::unique_ptr<platform::UdpSocket> viewer = std::move(opened).value();
  // Port 0 lets the system choose a free port, which is read back below for the stream request.
  // Non-blocking mode is essential, because drain_viewer reads until a receive fails.
  if (!viewer->bind(platform::IpEndpoint{platform::IpAddress::loopback_v4(), 0}) || !viewer->set_non_blocking(true))
    return Err(std::string("the viewer program's port could not be bound"));
  (void)viewer->set_recv_buffer(kViewerReceiveBuffer);
  const auto local = viewer->local_endpoint();
  if (!local) return Err(std::string("the viewer program's port is unknown"));

  asio::io_context ctx;
  runtime::ManualClock clock;
  Road road(settings, clock);

  // ---- the host ----
  auto permille = std::make_shared<host::ParityPermille>(0);
  // Shares permille with the forwarder's ParityChoice below; this is the path by which the
  // viewer's loss reports can change how much parity the host sends.
  host::MediaStatsEntry stats_entry(permille);
  auto [intake_tx, intake_rx] = runtime::make_unbounded_channel<Bytes>();
  auto [request_tx, request_rx] = runtime::make_unbounded_channel<host::RetransmitRequest>();
  // The cell holds the sending end of the forwarder's request queue, so a nack handled by
  // nack_entry can reach the forwarder as retransmit requests.
  auto nack_cell = std::make_shared<host::MediaNackCell>(std::optional<host::MediaNackSender>(request_tx));
  host::MediaNackEntry nack_entry(host::MediaNackParts{.media_nack_sender = nack_cell, .clock = &clock.base()});
  bool forwarder_done = false;
  asio::co_spawn(ctx,
                 host::handlers::forward_media(host::handlers::VideoForwarder{
                     .parity = host::ParityChoice{host::ParityMode::reed_solomon, permille},
                     .intake = std::move(intake_rx),
                     .requests = std::move(request_rx),
                     .sink = std::make_shared<RoadSink>(road),
                     .clock = &clock.base(),
                     .draw_seed = settings.seed}),
                 [&](std::exception_ptr) { forwarder_done = true; });

  // ---- the viewer ----
  auto [to_hold_tx, to_hold_rx] = runtime::make_unbounded_channel<Bytes>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Nothing is sent into the input, data, settings and query channels during the run; they exist
  // because the hold task's context takes one end of each.
  auto [input_tx, input_rx] = runtime::make_channel<wire::InputEvent>(hold::kInputQueue);
  auto [data_tx, data_rx] = runtime::make_channel<wire::DataMsg>(hold::kDataQueue);
  auto [settings_tx, settings_rx] = runtime::make_channel<app::play::stream_settings::StreamSettingsChange>(
      hold::kSettingsQueue);
  auto [query_tx, query_rx] = runtime::make_channel<hold::WindowReply>(hold::kWindowQueryQueue);
  auto [rumble_tx, rumble_rx] = runtime::make_channel<hold::RumbleEntry>(hold::kRumbleQueue);
  core::adapt::RateSettings rate;
  rate.width = 1280;
  rate.height = 720;
  rate.fps = stream.fps;
  rate.max_kbps = 20000;
  wire::StreamReq req;
  req.media_over_session = true;
  req.fec = true;
  req.fec_rs = true;
  // Video and audio name the same socket, so whatever the hold task passes on arrives where
  // drain_viewer looks.
  req.port = local.value().port;
  req.audio_port = local.value().port;
  req.width = rate.width;
  req.height = rate.height;
  req.fps = rate.fps;
  bool hold_done = false;
  std::string hold_end;  // why the hold task ended, if it threw
  asio::co_spawn(ctx,
                 hold::run_hold(hold::HoldContext{.stream = req,
                                                  .controller = core::adapt::RateController(rate),
                                                  .client = std::make_unique<RoadLink>(road, std::move(to_hold_rx)),
                                                  .running = running,
                                                  .input_rx = std::move(input_rx),
                                                  .data_rx = std::move(data_rx),
                                                  .settings_rx = std::move(settings_rx),
                                                  .renderer_stdin = std::make_shared<HoldLines>(road),
                                                  .window_query_rx = std::move(query_rx),
                                                  .rumble_tx = std::move(rumble_tx),
                                                  .session_id = 1,
                                                  .nack = true,
                                                  .clock = &clock}),
                 [&](std::exception_ptr e) {
                   // Tells the main loop to stop. An exception is thrown again only to get its
                   // text, which turns the whole run into an error at the end.
                   hold_done = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     hold_end = x.what();
                   } catch (...) {
                     hold_end = "an unknown exception";
                   }
                 });
  // Lets both tasks start and reach their first wait before any frame or time step.
  settle(ctx);

  std::vector<std::uint8_t> buf(2048);
  // Empties the socket, marks each sequence number seen as delivered and returns how many
  // datagrams there were. The caller uses that count to tell whether a payload made the viewer
  // release anything.
  auto drain_viewer = [&]() -> std::size_t {
    std::size_t n = 0;
    for (;;) {
      auto r = viewer->recv_from(buf);
      if (!r) break;
      if (r.value().size >= 4) road.fates[load_be<std::uint16_t>(buf.data() + 2)].delivered = true;
      ++n;
    }
    return n;
  };
  // Encoded once, so that an arriving pong can be recognised by comparing bytes.
  const Bytes pong = wire::Message::encode(wire::Message{wire::Message::Pong{}});

  const auto last_frame = frame_time(stream.frames.size() - 1, stream.fps);
  // The tail after the last frame leaves time for late repairs. With 600 frames at 60 fps the last
  // is due at 9.983 s, so a tail of 1 s ends the run at 10.983 s.
  const auto end = std::chrono::duration_cast<std::chrono::nanoseconds>(last_frame + settings.tail);
  std::size_t next_frame = 0;
  // Each turn lets the host produce, then takes what came up the link, then what came down, and
  // only then moves the clock. The hold task ending by itself also stops the loop.
  while (clock.now() - road.start <= end && !hold_done) {
    // The host's producer: every frame due, into the intake queue.
    while (next_frame < stream.frames.size() && frame_time(next_frame, stream.fps) <= clock.now() - road.start) {
      for (const Bytes& d : stream.frames[next_frame]) {
        // The span is decided when the frame enters the intake, so packets sent or repaired later
        // keep their frame's side of the boundary.
        if (d.size() >= 4) road.fates[load_be<std::uint16_t>(d, 2)].counted = road.counting();
        (void)intake_tx.try_send(Bytes(d));
      }
      ++next_frame;
    }
    settle(ctx);
    // What reached the host.
    Upward item;
    while (road.up.pop_due(clock.now(), item)) {
      if (std::holds_alternative<Ping>(item)) {
        road.send_pong(pong);
      } else if (const auto* nack = std::get_if<wire::MediaNack>(&std::get<wire::DataMsg>(item))) {
        nack_entry.on_media_nack(nack->value);
      } else if (const auto* s = std::get_if<wire::Stats>(&std::get<wire::DataMsg>(item))) {
        // Statistics that cannot be parsed are ignored and leave no report.
        if (auto parsed = wire::host_stats_from_text(s->value)) {
          stats_entry.on_stats(*parsed);
          // The parity level is read after on_stats, so the report shows the level that applies
          // once this loss is known.
          road.result.reports.push_back(HostReport{road.since_start(), parsed->loss, permille->load()});
        }
      }
    }
    settle(ctx);
    // What reached the viewer, one payload at a time.
    Bytes payload;
    while (road.down.pop_due(clock.now(), payload)) {
      // The kind and the comparison with the pong must be read before the payload is moved into
      // the queue.
      const bool parity = !payload.empty() && payload[0] == kRsKind;
      if (payload == pong) road.pongs_in.push_back(road.since_start());
      (void)to_hold_tx.try_send(std::move(payload));
      // Real time, unlike the rest of the run: the manual clock stands still here, so this is the
      // computing the viewer spends on one payload.
      const auto t0 = std::chrono::steady_clock::now();
      settle(ctx);
      const auto t1 = std::chrono::steady_clock::now();
      // The drain comes first in the condition so that it runs for each payload. Otherwise packets
      // released by a media payload would stay in the socket and be credited to the next parity
      // payload. Only Reed-Solomon parity that released something gives a sample.
      if (drain_viewer() != 0 && parity)
        road.result.rebuild_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    clock.advance(kStep);
    settle(ctx);
    // Packets that the viewer's timers released in this step are taken now, so that they are not
    // credited to the next payload.
    drain_viewer();
  }

  // The hold task runs until the road ends it, unless it ends the session
  // itself (or fails).
  const bool ended_early = hold_done;
  const auto ended_at = road.since_start();
  // Clears the flag and closes the host's queues, then gives both tasks one more step to notice.
  // ended_at is already taken, so this step is not part of the reported time.
  running->store(false);
  intake_tx.close();
  request_tx.close();
  clock.advance(kStep);
  settle(ctx);
  drain_viewer();

  if (!hold_end.empty()) return Err("the hold task failed after " + std::to_string(ended_at.count()) + " ms: " + hold_end);
  // Moves only the result; the fates and the pong times stay in the road for the counts below.
  RoadResult out = std::move(road.result);
  if (ended_early) out.ended_at = ended_at;
  // A pong that arrives at a tick's instant is read after the tick.
  auto last_pong = road.pongs_in.begin();
  // The start counts as a sign of life, so a run without any pong passes the limit at the 6 s
  // tick.
  std::chrono::milliseconds alive{0};
  // Replays the silence check on the pongs alone. If the last pong came at 2.9 s, the 8 s tick
  // sees 5.1 s of silence and ends there; with one at 3 s the silence is exactly 5 s, which is
  // still allowed, and the end moves to 10 s.
  for (std::chrono::milliseconds tick{0}; tick <= ended_at && !out.pong_only_end; tick += kWindowTick) {
    while (last_pong != road.pongs_in.end() && *last_pong < tick) alive = *last_pong++;
    if (tick - alive > kSilence) out.pong_only_end = tick;
  }
  for (const auto& [seq, f] : road.fates) {
    // Leaves out packets of frames before the counted span and those the host never sent.
    if (!f.counted || !f.sent) continue;
    ++out.sent;
    // A lost first send that still reached the port was repaired, by a resend or by parity;
    // otherwise it is unrepaired. A packet that got through the link but never reached the port is
    // counted apart, as undelivered, since the link did not lose it.
    if (f.lost_first) {
      ++out.lost;
      if (!f.delivered) ++out.unrepaired;
    } else if (!f.delivered) {
      ++out.undelivered;
    }
  }
  return out;
}

// Gives the shares as percentages. The two session ends are added only when they are set, so an
// ordinary run keeps the short line.
std::string describe(const RoadResult& r) {
  char line[512];
  std::snprintf(line, sizeof line,
                "loss in %5.2f %% of %llu, unrepaired %6.3f %% of %llu lost, key frames asked %llu, resends %llu, "
                "parity %5.1f %%, rebuild p50 %.3f ms p99 %.3f ms",
                100.0 * r.loss_share(), static_cast<unsigned long long>(r.sent), 100.0 * r.unrepaired_share(),
                static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.keyframe_requests),
                static_cast<unsigned long long>(r.resends), 100.0 * r.parity_share(), r.rebuild_quantile(0.5),
                r.rebuild_quantile(0.99));
  std::string out = line;
  if (r.ended_at) out += ", the viewer ended the session at " + std::to_string(r.ended_at->count()) + " ms";
  if (r.pong_only_end) out += ", with pongs alone it would have ended at " + std::to_string(r.pong_only_end->count()) + " ms";
  return out;
}

}  // namespace kestrune::tools::loss_road
