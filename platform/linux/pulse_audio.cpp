// The sound seam on PulseAudio: an endpoint is a sink and its id the sink's
// name; the default render endpoint, for every role, is the server's default
// sink; loopback capture is a record stream on the sink's monitor source,
// one fragment a packet, a hole a silent packet.
//
// Each enumerator or policy object holds one connection with a main loop of
// its own that runs only inside our calls, on the caller's thread. Every wait
// on the server ends within kServerWait with an error, never a hang, and a
// missing server is an error value. One application's sound is heard
// through streams limited to its sink inputs, mixed here.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.hpp"

namespace kestrune::platform::audio {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kServerWait = std::chrono::seconds(5);
constexpr const char* kClientName = "kestrune";
constexpr const char* kStreamName = "kestrune loopback";
constexpr const char* kNullSinkModule = "module-null-sink";
constexpr const char* kProductNameKey = "device.product.name";
constexpr const char* kDescriptionKey = "device.description";
// Fragments of about this length are one packet each: half the capture's
// polling period, so a round normally finds what was played since the last
// one rather than an empty queue that it would fill with silence.
constexpr std::uint32_t kFragmentMs = 5;
// Dispatch rounds of one non-blocking pump at most.
constexpr int kPumpRounds = 64;

// PulseAudio's error codes are positive. Zero or less becomes PA_ERR_UNKNOWN, so an error does not
// carry the code for success and the cast to unsigned does not wrap.
Error pulse_error(int code) {
  if (code <= 0) code = PA_ERR_UNKNOWN;
  return Error::other(static_cast<std::uint32_t>(code), pa_strerror(code));
}

// A separate kind of error, so that a caller can tell an endpoint that went away from a request
// that failed.
Error invalidated(int code) { return Error::device_invalidated(pa_strerror(code)); }

std::optional<std::string> utf8_or_none(const char* s) {
  if (!s || !pa_utf8_valid(s)) return std::nullopt;
  return std::string(s);
}

struct SinkInfo {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::uint32_t owner_module = PA_INVALID_INDEX;
  EndpointNames names;
};

// Copies everything out, because the server's structure and its strings are valid only during the
// callback. Missing strings become empty or none.
SinkInfo sink_from(const pa_sink_info* i) {
  SinkInfo s;
  s.name = i->name ? i->name : "";
  s.index = i->index;
  s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
  s.spec = i->sample_spec;
  s.map = i->channel_map;
  s.owner_module = i->owner_module;
  s.names.friendly_name = utf8_or_none(i->description);
  s.names.interface_friendly_name = utf8_or_none(pa_proplist_gets(i->proplist, kProductNameKey));
  s.names.description = utf8_or_none(pa_proplist_gets(i->proplist, kDescriptionKey));
  return s;
}

class Connection;

// A record stream that wants to hear when its sink goes away or stops being
// the default.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void sink_removed(std::uint32_t index) = 0;
  virtual void default_sink_is(const std::optional<std::string>& name) = 0;
  // A sink input came, went or changed (it may have moved to another sink).
  virtual void sink_inputs_changed() {}
};

// Owns the main loop and the context and turns PulseAudio's callbacks into plain calls that wait.
// Callbacks run only while one of these methods turns the loop, so watchers and the result structs
// on the callers' stacks need no lock. In return, everything that shares a connection must be used
// from one thread at a time. Callbacks hold the bare address of this object, which is therefore
// neither copied nor moved and is shared by pointer.
class Connection {
 public:
  static AudioResult<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    if (!c->ml_ || !c->ctx_) return err(pulse_error(PA_ERR_INTERNAL));
    pa_context_set_subscribe_callback(c->ctx_, &Connection::on_event, c.get());
    // This only begins connecting; the wait below turns the loop until the context is ready or has
    // failed. Without autospawn, a missing server is reported and not started.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return err(pulse_error(pa_context_errno(c->ctx_)));
    }
    const bool ready = c->wait_for([&] {
      const auto s = pa_context_get_state(c->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready) return err(c->failure());
    // The wait also ends when the context has failed, so its success does not yet mean connected.
    if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) return err(c->failure());
    return c;
  }

  // The callback goes first, so that disconnecting cannot call into a half-destroyed object. The
  // loop goes last because the context uses its API until it is released.
  ~Connection() {
    if (ctx_) {
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* ctx() const { return ctx_; }
  bool alive() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  // The error of the last failed wait: the server's own, or a time-out.
  Error failure() const {
    if (timed_out_) return pulse_error(PA_ERR_TIMEOUT);
    const int code = pa_context_errno(ctx_);
    return pulse_error(code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED);
  }

  // Runs the loop until `done`, at most kServerWait; false on a time-out or
  // when the connection broke first.
  bool wait_for(const std::function<bool()>& done) { return wait_until(done, SteadyClock::now() + kServerWait); }

  // The same up to `deadline`.
  bool wait_until(const std::function<bool()>& done, SteadyClock::time_point deadline) {
    // Cleared for each wait, so failure() speaks of the latest one.
    timed_out_ = false;
    // The condition is tested before the state and the clock: something already true succeeds
    // without turning the loop, even past the deadline. The remaining time is worked out again in
    // each round, so a flow of unrelated events does not stretch the wait.
    while (!done()) {
      const auto state = pa_context_get_state(ctx_);
      // An unconnected context is let through here because PA_CONTEXT_IS_GOOD does not count that
      // state as good.
      if (state != PA_CONTEXT_UNCONNECTED && !PA_CONTEXT_IS_GOOD(state)) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return false;
      }
      if (pa_mainloop_prepare(ml_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  // Handles whatever has arrived without waiting.
  void pump() {
    // Stops at the first round with nothing to handle. The limit keeps a server that sends without
    // pause from holding the caller here.
    for (int i = 0; i < kPumpRounds; ++i) {
      if (pa_mainloop_iterate(ml_, 0, nullptr) <= 0) break;
    }
  }

  // Waits for an operation; cancels it on a time-out so its callback never
  // runs after the caller's state is gone.
  AudioResult<void> finish(pa_operation* op) {
    // No operation means that the request could not even be sent; the context knows why.
    if (!op) return err(pulse_error(pa_context_errno(ctx_)));
    const bool done = wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return err(failure());
    return {};
  }

  // The first successful call fixes the mask. A later call returns at once and does not add its
  // extra_mask, so the first caller on a connection has to ask for everything that is needed on
  // it.
  AudioResult<void> subscribe(unsigned extra_mask = 0) {
    if (subscribed_) return {};
    bool ok = false;
    auto r = finish(pa_context_subscribe(
        ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER | extra_mask),
        &Connection::on_success, &ok));
    if (!r) return r;
    if (!ok) return err(pulse_error(pa_context_errno(ctx_)));
    subscribed_ = true;
    return {};
  }

  // The pointer is not owned: a watcher has to remove itself before it is destroyed, as the
  // destructors of Stream and ProcessMix do.
  void add_watcher(Watcher* w) { watchers_.push_back(w); }
  void remove_watcher(Watcher* w) { std::erase(watchers_, w); }

  AudioResult<std::optional<std::string>> default_sink_name() {
    struct Out {
      bool done = false;
      std::optional<std::string> name;
    } out;
    auto r = finish(pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* o = static_cast<Out*>(ud);
          o->done = true;
          if (i && i->default_sink_name && *i->default_sink_name) o->name = i->default_sink_name;
        },
        &out));
    if (!r) return err(r.error());
    if (!out.done) return err(pulse_error(pa_context_errno(ctx_)));
    return out.name;
  }

  // The sink of that name; none when the server has none.
  AudioResult<std::optional<SinkInfo>> sink(const std::string& name) {
    // A zero character inside the name would end it early in c_str(): "a\0b" would look up "a" and
    // find another sink.
    if (name.empty() || name.find('\0') != std::string::npos) return std::optional<SinkInfo>{};
    struct Out {
      std::optional<SinkInfo> sink;
      bool failed = false;
    } out;
    auto r = finish(pa_context_get_sink_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* o = static_cast<Out*>(ud);
          // The callback runs once per entry with eol 0, then once more with a positive eol at the
          // end or a negative one on failure.
          if (eol < 0) o->failed = true;
          if (i && eol == 0) o->sink = sink_from(i);
        },
        &out));
    if (!r) return err(r.error());
    if (out.failed) {
      const int code = pa_context_errno(ctx_);
      // "No such entity" is an answer and not a failure: the caller gets an empty optional and
      // decides what a missing sink means.
      if (code != PA_ERR_NOENTITY) return err(pulse_error(code));
    }
    return out.sink;
  }

  AudioResult<std::vector<SinkInfo>> sinks() {
    struct Out {
      std::vector<SinkInfo> sinks;
      bool failed = false;
    } out;
    auto r = finish(pa_context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* o = static_cast<Out*>(ud);
          if (eol < 0) o->failed = true;
          if (i && eol == 0) o->sinks.push_back(sink_from(i));
        },
        &out));
    if (!r) return err(r.error());
    if (out.failed) return err(pulse_error(pa_context_errno(ctx_)));
    return std::move(out.sinks);
  }

  static void on_success(pa_context*, int success, void* ud) { *static_cast<bool*>(ud) = success != 0; }

 private:
  Connection() : ml_(pa_mainloop_new()) {
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), kClientName);
  }

  // Runs inside the dispatch of our own loop, so it must not wait for the server. The question
  // about the default sink is therefore sent off and its operation released at once;
  // on_server_info gets the answer in a later round. Watchers must not be added or removed during
  // these calls, as that would break the loops over watchers_.
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      for (auto* w : self->watchers_) w->sink_removed(idx);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      for (auto* w : self->watchers_) w->sink_inputs_changed();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      // The default may have moved; ask, and tell the watchers when the answer comes.
      if (auto* op = pa_context_get_server_info(c, &Connection::on_server_info, self)) pa_operation_unref(op);
    }
  }

  static void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    std::optional<std::string> name;
    if (i && i->default_sink_name && *i->default_sink_name) name = i->default_sink_name;
    // None is passed on as well: a stream that follows the default then sees that its sink no
    // longer is the default.
    for (auto* w : self->watchers_) w->default_sink_is(name);
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool timed_out_ = false;
  bool subscribed_ = false;
  std::vector<Watcher*> watchers_;
};

// Bits of a sample as the mix format reports them: 16 for 16-bit samples, 32
// for 32-bit integer or float (recorded as float), the real width otherwise.
struct SampleShape {
  std::uint16_t container_bits = 0;
  std::uint16_t valid_bits = 0;
  bool is_float = false;
};

// The container is the room a sample takes, the valid bits are the part in use: S24_32 has 24
// valid bits in 32, while S24 is packed into 24. Byte order makes no difference here. The
// remaining formats are reported as 8 bits wide.
SampleShape shape_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return {16, 16, false};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return {24, 24, false};
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return {32, 24, false};
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return {32, 32, false};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return {32, 32, true};
    default: return {8, 8, false};
  }
}

// Speaker bits in the order of the positions they stand for.
constexpr std::pair<pa_channel_position_t, std::uint32_t> kSpeakerBits[] = {
    {PA_CHANNEL_POSITION_FRONT_LEFT, 0x1},
    {PA_CHANNEL_POSITION_FRONT_RIGHT, 0x2},
    {PA_CHANNEL_POSITION_FRONT_CENTER, 0x4},
    {PA_CHANNEL_POSITION_LFE, 0x8},
    {PA_CHANNEL_POSITION_REAR_LEFT, 0x10},
    {PA_CHANNEL_POSITION_REAR_RIGHT, 0x20},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, 0x40},
    {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, 0x80},
    {PA_CHANNEL_POSITION_REAR_CENTER, 0x100},
    {PA_CHANNEL_POSITION_SIDE_LEFT, 0x200},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, 0x400},
    {PA_CHANNEL_POSITION_TOP_CENTER, 0x800},
    {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, 0x1000},
    {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, 0x2000},
    {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, 0x4000},
    {PA_CHANNEL_POSITION_TOP_REAR_LEFT, 0x8000},
    {PA_CHANNEL_POSITION_TOP_REAR_CENTER, 0x10000},
    {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, 0x20000},
};

std::uint32_t channel_mask_of(const pa_channel_map& map) {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < map.channels; ++i) {
    // A single mono channel is reported as front centre. Positions without an entry in the table
    // add no bit, so the mask may have fewer bits than the map has channels. Front left and front
    // right together give 0x3.
    const auto pos = map.map[i] == PA_CHANNEL_POSITION_MONO ? PA_CHANNEL_POSITION_FRONT_CENTER : map.map[i];
    for (const auto& [p, bit] : kSpeakerBits) {
      if (p == pos) mask |= bit;
    }
  }
  return mask;
}

// "front-left,front-right,..." for a mask whose bit count is the channel
// count; empty otherwise.
std::string channel_map_text(std::uint32_t mask, unsigned channels) {
  // Without one bit per channel no map can be written. The empty text makes set_arg leave the
  // argument out: mask 0x3 with 2 channels gives "front-left,front-right", the same mask with 6
  // channels gives nothing.
  if (static_cast<unsigned>(std::popcount(mask)) != channels) return {};
  std::string out;
  for (const auto& [p, bit] : kSpeakerBits) {
    if (!(mask & bit)) continue;
    if (!out.empty()) out += ',';
    out += pa_channel_position_to_string(p);
  }
  return out;
}

WaveFormat device_format_of(const SinkInfo& sink) {
  const auto shape = shape_of(sink.spec.format);
  WaveFormat f;
  f.format_tag = kFormatExtensible;
  f.channels = sink.spec.channels;
  f.samples_per_sec = sink.spec.rate;
  // Sizes follow the container and not the valid bits. Stereo S24_32 at 48,000 Hz gives 32 / 8 * 2
  // = 8 bytes a frame and 384,000 bytes a second.
  f.block_align = static_cast<std::uint16_t>(shape.container_bits / 8 * sink.spec.channels);
  f.avg_bytes_per_sec = f.block_align * sink.spec.rate;
  f.bits_per_sample = shape.container_bits;
  // The length of the extensible part: 2 bytes of valid bits, 4 of channel mask and 16 of
  // sub-format.
  f.extra_size = 22;
  f.valid_bits_per_sample = shape.valid_bits;
  f.channel_mask = channel_mask_of(sink.map);
  f.sub_format = shape.is_float ? kSubFormatIeeeFloat : kSubFormatPcm;
  return f;
}

// What a loopback capture of the sink delivers: 16-bit samples as s16le,
// every 32-bit kind as float; other widths keep their real width, which the
// capture refuses.
WaveFormat mix_format_of(const SinkInfo& sink) {
  WaveFormat f = device_format_of(sink);
  const auto shape = shape_of(sink.spec.format);
  if (shape.valid_bits == 32) {
    f.sub_format = kSubFormatIeeeFloat;
  } else {
    // Turns the 32 of S24_32 into 24. Left at 32, connect() would take the format for float
    // samples.
    f.bits_per_sample = shape.valid_bits;
  }
  return f;
}

// Turns a time in 100 ns units into bytes of whole frames, at least one. 5 ms is 50,000 units: at
// 48,000 Hz that makes 240 frames, or 960 bytes with 4-byte frames. The duration must not be
// negative, since it is cast to unsigned.
std::uint32_t bytes_for(std::int64_t duration_100ns, std::uint32_t rate, std::size_t frame_bytes) {
  const auto frames = static_cast<std::uint64_t>(duration_100ns) * rate / 10'000'000u;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(frames, 1) * frame_bytes);
}

// ---- capture ----------------------------------------------------------------

class Stream final : public Watcher {
 public:
  // Stores its arguments and asks the server nothing; the record stream comes with connect(), and
  // the calls that need it fail until then.
  Stream(std::shared_ptr<Connection> conn, SinkInfo sink, bool follow_default)
      : conn_(std::move(conn)), sink_(std::move(sink)), follow_default_(follow_default) {}
  // Leaves the watcher list first, so that no event reaches an object being destroyed. A fragment
  // still held is given back before the stream is disconnected.
  ~Stream() override {
    conn_->remove_watcher(this);
    if (stream_) {
      if (held_) pa_stream_drop(stream_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  const SinkInfo& sink() const { return sink_; }
  // True from the moment the stream object exists, even when connecting it failed afterwards.
  // PulseClient::initialize then answers PA_ERR_EXIST, so another try needs a new client.
  bool initialized() const { return stream_ != nullptr; }

  // Makes the record stream on the sink's monitor and waits until it is ready, but leaves it
  // corked until start(). The steps are ordered so that a sink that disappears or stops being the
  // default on the way is noticed before this returns.
  AudioResult<void> connect(const WaveFormat& format, std::int64_t buffer_duration) {
    pa_sample_spec ss{};
    // The bit width alone decides: 16 is recorded as s16le and 32 as float, and the server
    // converts from whatever the sink uses.
    if (format.bits_per_sample == 16) {
      ss.format = PA_SAMPLE_S16LE;
    } else if (format.bits_per_sample == 32) {
      ss.format = PA_SAMPLE_FLOAT32LE;
    } else {
      return err(pulse_error(PA_ERR_NOTSUPPORTED));
    }
    ss.rate = format.samples_per_sec;
    ss.channels = static_cast<std::uint8_t>(format.channels);
    // The channel count is compared before narrowing too: 257 would become 1 in the 8-bit field
    // and pass as a valid mono format.
    if (!pa_sample_spec_valid(&ss) || format.channels > PA_CHANNELS_MAX) return err(pulse_error(PA_ERR_INVALID));
    pa_channel_map map = sink_.map;
    // The sink's own map fits only while the channel counts agree; otherwise a default layout for
    // the requested count is used.
    if (map.channels != ss.channels) pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    frame_bytes_ = pa_frame_size(&ss);

    // Hear about the sink going away (and the default moving) from now on,
    // before the stream exists, so no change falls between the two.
    if (auto r = conn_->subscribe(); !r) return r;
    conn_->add_watcher(this);

    stream_ = pa_stream_new(conn_->ctx(), kStreamName, &ss, &map);
    if (!stream_) return err(pulse_error(pa_context_errno(conn_->ctx())));
    pa_buffer_attr attr{};
    attr.maxlength = bytes_for(buffer_duration, ss.rate, frame_bytes_);
    // For a record stream maxlength and fragsize matter; the three fields set to -1 concern
    // playback.
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = bytes_for(kFragmentMs * 10'000, ss.rate, frame_bytes_);
    // Corked, so nothing is recorded before start(). Not movable, so the capture does not slide
    // over to the monitor of another sink unnoticed. Adjusted latency asks the server to deliver
    // in steps of about fragsize.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, sink_.monitor.c_str(), &attr, flags) < 0) {
      return err(stream_failure());
    }
    const bool settled = conn_->wait_for([&] {
      const auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return err(conn_->failure());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return err(stream_failure());

    // The default may have moved after this sink was chosen and before the subscription began.
    // Asking once more closes that gap, and later moves arrive as events.
    if (follow_default_) {
      auto current = conn_->default_sink_name();
      if (!current) return err(current.error());
      default_sink_is(current.value());
    }
    // Events handled during the waits above may have set this.
    if (invalid_) return err(invalidated(PA_ERR_KILLED));
    return {};
  }

  // Behind start() and stop(): changes the cork and waits for the server's answer, so a failure is
  // returned here and does not first show up at the next read.
  AudioResult<void> cork(bool corked) {
    if (auto bad = check(); !bad) return bad;
    bool ok = false;
    auto r = conn_->finish(pa_stream_cork(
        stream_, corked ? 1 : 0, [](pa_stream*, int success, void* ud) { *static_cast<bool*>(ud) = success != 0; },
        &ok));
    if (!r) return r;
    if (!ok) return err(pulse_error(pa_context_errno(conn_->ctx())));
    return {};
  }

  // Handles what has arrived, then peeks at the next fragment and holds it. While it is held,
  // further calls report the same size, so asking twice loses nothing. Zero means that nothing is
  // waiting.
  AudioResult<std::uint32_t> next_packet_size() {
    conn_->pump();
    if (auto bad = check(); !bad) return err(bad.error());
    if (!held_) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(stream_, &data, &nbytes) < 0) return err(pulse_error(pa_context_errno(conn_->ctx())));
      // No bytes means an empty queue, where nothing may be dropped, so held_ stays false. A hole
      // is different: it has a size but no data.
      if (nbytes == 0) return 0u;
      held_ = true;
      data_ = static_cast<const std::uint8_t*>(data);
      frames_ = static_cast<std::uint32_t>(nbytes / frame_bytes_);
    }
    return frames_;
  }

  // Also works without asking for the size first. The packet points into PulseAudio's own memory,
  // which holds until release_buffer() drops the fragment.
  AudioResult<Packet> get_buffer() {
    if (!held_) {
      auto n = next_packet_size();
      if (!n) return err(n.error());
      if (!held_) return Packet{};
    }
    Packet p;
    p.data = data_;
    p.frames = frames_;
    // A hole in the record stream: no data for that stretch, which is silence.
    if (!data_) p.flags = kBufferFlagSilent;
    return p;
  }

  AudioResult<void> release_buffer() {
    if (!held_) return {};
    // Cleared before the drop, so that a failed drop is not followed by a second one for the same
    // fragment. Releasing with nothing held is harmless and succeeds.
    held_ = false;
    data_ = nullptr;
    frames_ = 0;
    if (pa_stream_drop(stream_) < 0) return err(pulse_error(pa_context_errno(conn_->ctx())));
    return {};
  }

  void sink_removed(std::uint32_t index) override {
    // Compared by index and not by name: a sink loaded again under its old name gets a new index,
    // and this stream still belonged to the old one.
    if (index == sink_.index) invalid_ = true;
  }
  void default_sink_is(const std::optional<std::string>& name) override {
    if (follow_default_ && name != sink_.name) invalid_ = true;
  }

 private:
  // Once a stream is found broken it stays invalid, so later calls keep giving the same answer
  // even if the state looked different by then.
  AudioResult<void> check() {
    if (!stream_) return err(pulse_error(PA_ERR_BADSTATE));
    if (invalid_ || !conn_->alive() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      invalid_ = true;
      return err(invalidated(PA_ERR_KILLED));
    }
    return {};
  }

  // A record stream that fails because its source is gone means the sink went away.
  Error stream_failure() {
    const int code = pa_context_errno(conn_->ctx());
    if (code == PA_ERR_NOENTITY || code == PA_ERR_KILLED) return invalidated(code);
    return pulse_error(code);
  }

  std::shared_ptr<Connection> conn_;
  SinkInfo sink_;
  bool follow_default_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 1;
  bool invalid_ = false;
  // data_ and frames_ mean something only while this is true, that is between a successful peek
  // and its drop.
  bool held_ = false;
  const std::uint8_t* data_ = nullptr;
  std::uint32_t frames_ = 0;
};

// Shares the stream with the client that made it, so it can outlive that client. The frame count
// given on release is ignored, since PulseAudio drops whole fragments.
class PulseCapture final : public CaptureClient {
 public:
  explicit PulseCapture(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  AudioResult<std::uint32_t> next_packet_size() override { return stream_->next_packet_size(); }
  AudioResult<Packet> get_buffer() override { return stream_->get_buffer(); }
  AudioResult<void> release_buffer(std::uint32_t) override { return stream_->release_buffer(); }

 private:
  std::shared_ptr<Stream> stream_;
};

class PulseClient final : public AudioClient {
 public:
  explicit PulseClient(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  AudioResult<std::optional<WaveFormat>> mix_format() override {
    return std::optional<WaveFormat>(mix_format_of(stream_->sink()));
  }

  AudioResult<void> initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration, std::int64_t,
                               const WaveFormat& format) override {
    // Only shared-mode loopback is offered: the server mixes, we listen.
    if (mode != ShareMode::Shared || !(flags & kStreamFlagLoopback)) return err(pulse_error(PA_ERR_NOTSUPPORTED));
    if (stream_->initialized()) return err(pulse_error(PA_ERR_EXIST));
    return stream_->connect(format, buffer_duration);
  }

  AudioResult<std::unique_ptr<CaptureClient>> capture_client() override {
    if (!stream_->initialized()) return err(pulse_error(PA_ERR_BADSTATE));
    return std::unique_ptr<CaptureClient>(std::make_unique<PulseCapture>(stream_));
  }

  // The endpoint capture polls; it is never told.
  AudioResult<void> set_event_handle(AudioEvent&) override { return err(pulse_error(PA_ERR_NOTSUPPORTED)); }

  AudioResult<void> start() override { return stream_->cork(false); }
  AudioResult<void> stop() override { return stream_->cork(true); }

 private:
  std::shared_ptr<Stream> stream_;
};

// ---- one application's sound ------------------------------------------------------
//
// One record stream per sink input of the target's process tree, each on
// the monitor of the sink its input plays on and limited to that input
// (pa_stream_set_monitor_stream), summed into 10 ms frames on our clock: a
// stream without data adds silence, and each keeps at most kBacklogMs. The
// inputs are looked over again whenever the server says a sink input came,
// went or changed, and when one of our streams ends (a move ends it). A
// moved input is heard again once its new sink has played out what it had
// rendered ahead for it while nobody listened there (about its buffer).

constexpr std::uint32_t kProcessRate = 48000;
constexpr std::uint32_t kProcessChannels = 2;
constexpr std::uint32_t kChunkFrames = kProcessRate / 100;  // 10 ms
// Counts single floats and not frames: 48 * 200 * 2 = 19,200.
constexpr std::size_t kBacklogSamples = kProcessRate / 1000 * 200 * kProcessChannels;  // 200 ms
// With no data for this long the mix stops: nothing plays, nothing is sent.
constexpr auto kIdleAfter = std::chrono::milliseconds(100);
// A frame late by more than this is skipped rather than made up at once.
constexpr std::uint64_t kMaxChunksBehind = 20;
// A stream that keeps failing on the same sink is not made again.
constexpr int kMaxTapFailures = 3;
constexpr const char* kProcessStreamName = "kestrune application loopback";
constexpr const char* kProcessIdKey = "application.process.id";
constexpr int kMaxParentSteps = 64;

// The parent of `pid` from /proc/PID/stat; none when it cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in brackets may hold anything, also ") ".
  const auto close = line.rfind(')');
  // The line has to reach past the bracket, the state letter and the two spaces, so that the
  // pointer below stays inside it. For "42 (a) b) S 7 42" the last bracket is the one after b, and
  // the parent read is 7.
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  const char* p = line.c_str() + close + 4;  // past ") S "
  char* end = nullptr;
  const unsigned long ppid = std::strtoul(p, &end, 10);
  if (end == p) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

// Climbs from `pid` to its parents until it meets the target: with 700 started by 600 and 600 by
// 500, input from 700 belongs to 500. Processes may end and numbers be reused during the climb, so
// the step limit makes sure it ends. The last comparison is there for a target of 1, where the
// loop has already stopped.
bool in_tree_of(std::uint32_t pid, std::uint32_t target) {
  for (int i = 0; i < kMaxParentSteps && pid > 1; ++i) {
    if (pid == target) return true;
    auto up = parent_of(pid);
    if (!up || *up == pid) return false;
    pid = *up;
  }
  return pid == target;
}

// What an event holds: set by a client, waited on by the capture thread.
// Bound to a client's connection, a wait runs that connection's loop, since
// the server's data arrives only while we wait on it.
struct EventCore {
  std::mutex mu;  // guards is_set for waits without a connection
  std::condition_variable cv;
  std::atomic<bool> is_set{false};
  // Filled in by ProcessMix::bind. It keeps the connection alive for as long as the event may be
  // waited on.
  std::shared_ptr<Connection> driver;

  void set() {
    {
      // Taken although is_set is atomic: otherwise a waiter could test the flag, miss the change
      // and fall asleep after the notification.
      std::scoped_lock hold(mu);
      is_set = true;
    }
    cv.notify_all();
  }
  // Waiting uses the signal up: the flag is cleared before returning, so one set() satisfies one
  // wait, and several before it count as one. With a driver the callbacks that set the flag run
  // inside this very call, on this thread. A broken connection ends the wait early, with false
  // unless the flag was set.
  bool wait(std::chrono::milliseconds limit) {
    if (driver) {
      (void)driver->wait_until([&] { return is_set.load(); }, SteadyClock::now() + limit);
      return is_set.exchange(false);
    }
    std::unique_lock hold(mu);
    const bool got = cv.wait_for(hold, limit, [&] { return is_set.load(); });
    is_set = false;
    return got;
  }
};

class PulseEvent final : public AudioEvent {
 public:
  void set() override { core_->set(); }
  bool wait(std::chrono::milliseconds limit) override { return core_->wait(limit); }
  const std::shared_ptr<EventCore>& core() const { return core_; }

 private:
  // Shared, so that a mix can still signal after the event object itself is gone.
  std::shared_ptr<EventCore> core_ = std::make_shared<EventCore>();
};

struct InputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  // None when the client gave no process id or one that is not a plain positive number; such an
  // input is left out of the mix.
  std::optional<std::uint32_t> pid;
};

class ProcessMix;

// One sink input heard through its own record stream.
struct Tap {
  // Not owned: the mix owns its taps and so outlives them.
  ProcessMix* mix = nullptr;
  std::uint32_t input = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  // Set when the stream ended by itself or could not be connected. The next rescan decides whether
  // to make a new one.
  bool dead = false;
  int failures = 0;
  std::deque<float> backlog;  // interleaved stereo

  ~Tap() { close(); }
  void close() {
    if (!stream) return;
    // The callbacks go before the disconnect. Otherwise our own closing would arrive in on_state
    // as a terminated stream, mark the tap dead and ask for another rescan.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
};

// Mixes the sound of one process tree. While the loop runs, in pump() or in a wait on the bound
// event, callbacks append samples to the backlog of each tap and note changes. next_packet_size()
// then brings the taps up to date and mixes 10 ms whenever our clock says one is due. A mixed
// chunk stays held until release_buffer(), which moves the clock on by one.
class ProcessMix final : public Watcher {
 public:
  ProcessMix(std::shared_ptr<Connection> conn, std::uint32_t target) : conn_(std::move(conn)), target_(target) {}
  ~ProcessMix() override {
    conn_->remove_watcher(this);
    taps_.clear();
  }

  bool initialized() const { return initialized_; }

  AudioResult<void> initialize() {
    // Asks for sink input events on top of the usual ones: they tell when the application starts,
    // stops or moves a sound.
    if (auto r = conn_->subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT); !r) return r;
    conn_->add_watcher(this);
    initialized_ = true;
    return {};
  }

  void bind(std::shared_ptr<EventCore> event) {
    // From here on a wait on the event turns this connection's loop. The event holds the
    // connection and not the mix, so no ring of owners arises.
    event->driver = conn_;
    event_ = std::move(event);
  }

  AudioResult<void> start() {
    if (!initialized_) return err(pulse_error(PA_ERR_BADSTATE));
    running_ = true;
    return rescan();
  }
  // Closes the streams and forgets the clock, so a later start() begins afresh. A chunk already
  // held stays readable until it is released.
  AudioResult<void> stop() {
    running_ = false;
    taps_.clear();
    origin_.reset();
    return {};
  }

  AudioResult<std::uint32_t> next_packet_size() {
    conn_->pump();
    if (!conn_->alive()) return err(invalidated(PA_ERR_CONNECTIONTERMINATED));
    // A chunk not yet released is offered again rather than mixed over.
    if (held_) return kChunkFrames;
    if (!running_) return 0u;
    if (rescan_) {
      if (auto r = rescan(); !r) return err(r.error());
    }
    const auto now = SteadyClock::now();
    bool any = false;
    for (const auto& t : taps_) any = any || !t->backlog.empty();
    // Mixing goes on for kIdleAfter past the last data, with silence where the backlogs are empty,
    // so a short gap does not interrupt the packets. After that the clock is dropped, and the next
    // sound starts a new one without making up the pause.
    if (!any && (!last_data_ || now - *last_data_ >= kIdleAfter)) {
      origin_.reset();
      return 0u;
    }
    // The clock starts with the first samples, so the first chunk falls due 10 ms later, when
    // about that much should have gathered.
    if (!origin_) {
      if (!any) return 0u;
      origin_ = now;
      chunks_out_ = 0;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *origin_).count();
    // Counts the whole 10 ms steps since the start: after 35 ms three chunks are due, and with two
    // released one is mixed now. The count comes from the start time and not from the last packet,
    // so late calls do not add up to a drift.
    const auto due = static_cast<std::uint64_t>(elapsed / 10);
    if (due <= chunks_out_) return 0u;
    // After a stall the oldest chunks are given up. With 50 due and 5 released, the count jumps to
    // 30 and 20 chunks remain to be made up, which is the same 200 ms that a backlog can hold.
    if (due - chunks_out_ > kMaxChunksBehind) chunks_out_ = due - kMaxChunksBehind;
    mix_chunk();
    held_ = true;
    return kChunkFrames;
  }

  AudioResult<Packet> get_buffer() {
    if (!held_) {
      auto n = next_packet_size();
      if (!n) return err(n.error());
      if (!held_) return Packet{};
    }
    // Points into chunk_, which is not mixed again while the chunk is held. The flags stay 0 even
    // when the chunk holds nothing but silence.
    return Packet{reinterpret_cast<const std::uint8_t*>(chunk_.data()), kChunkFrames, 0};
  }

  AudioResult<void> release_buffer() {
    if (held_) {
      held_ = false;
      // The clock moves on release and not on mixing, so a chunk fetched twice counts once.
      ++chunks_out_;
    }
    return {};
  }

  void sink_removed(std::uint32_t) override { changed(); }
  // The default sink does not matter here: each tap listens on the sink that its input plays on.
  void default_sink_is(const std::optional<std::string>&) override {}
  void sink_inputs_changed() override { changed(); }

  // Empties the stream's queue into the tap's backlog. Holes go in as zeros, so that what follows
  // keeps its place in time.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* tap = static_cast<Tap*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      const std::size_t samples = nbytes / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        tap->backlog.insert(tap->backlog.end(), f, f + samples);
      } else {
        tap->backlog.insert(tap->backlog.end(), samples, 0.0f);
      }
      pa_stream_drop(s);
    }
    // The oldest samples go, so a tap that is drained too slowly loses old sound and does not fall
    // ever further behind. 19,680 samples are cut by 480, or 5 ms. Fragments hold whole frames and
    // the limit is even, so left and right stay in their places.
    if (tap->backlog.size() > kBacklogSamples) {
      tap->backlog.erase(tap->backlog.begin(),
                         tap->backlog.begin() + static_cast<std::ptrdiff_t>(tap->backlog.size() - kBacklogSamples));
    }
    tap->mix->heard();
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* tap = static_cast<Tap*>(ud);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // Only noted here, because the stream is in the middle of its own callback. rescan() closes
      // and replaces it later.
      tap->dead = true;
      tap->mix->changed();
    }
  }

 private:
  void heard() {
    last_data_ = SteadyClock::now();
    if (event_) event_->set();
  }
  void changed() {
    // Asking the server for the inputs means waiting, which a callback may not do. The flag leaves
    // that to the next next_packet_size(), and the event wakes a thread waiting to call it.
    rescan_ = true;
    if (event_) event_->set();
  }

  // Takes up to 960 samples from each tap. A tap with fewer gives what it has, and the rest of its
  // share is silence. The sum is not limited, so loud inputs together may go beyond 1.0, which
  // float samples can carry.
  void mix_chunk() {
    std::fill(chunk_.begin(), chunk_.end(), 0.0f);
    for (auto& t : taps_) {
      const std::size_t n = std::min(chunk_.size(), t->backlog.size());
      for (std::size_t i = 0; i < n; ++i) chunk_[i] += t->backlog[i];
      t->backlog.erase(t->backlog.begin(), t->backlog.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  AudioResult<std::vector<InputInfo>> inputs() {
    struct Out {
      std::vector<InputInfo> inputs;
      bool failed = false;
    } out;
    auto r = conn_->finish(pa_context_get_sink_input_info_list(
        conn_->ctx(),
        [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
          auto* o = static_cast<Out*>(ud);
          if (eol < 0) o->failed = true;
          if (!i || eol != 0) return;
          InputInfo info{i->index, i->sink, std::nullopt};
          if (const char* pid = pa_proplist_gets(i->proplist, kProcessIdKey)) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(pid, &end, 10);
            // The property is text and must be a number to its end: "1234" is taken, while "12x",
            // an empty text and "0" leave the pid unset.
            if (end != pid && *end == '\0' && v > 0) info.pid = static_cast<std::uint32_t>(v);
          }
          o->inputs.push_back(info);
        },
        &out));
    if (!r) return err(r.error());
    if (out.failed) return err(pulse_error(pa_context_errno(conn_->ctx())));
    return std::move(out.inputs);
  }

  // Brings the streams in line with the target's sink inputs as they are now.
  AudioResult<void> rescan() {
    // Cleared before the server is asked: a change that arrives while we wait sets it again and
    // leads to another rescan. Cleared afterwards, that change would be lost.
    rescan_ = false;
    auto listed = inputs();
    if (!listed) return err(listed.error());
    std::vector<InputInfo> wanted;
    for (const auto& i : listed.value()) {
      if (i.pid && in_tree_of(*i.pid, target_)) wanted.push_back(i);
    }
    // Inputs that ended or no longer belong to the tree lose their tap, whose destructor closes
    // the stream.
    std::erase_if(taps_, [&](const std::unique_ptr<Tap>& t) {
      return std::none_of(wanted.begin(), wanted.end(), [&](const InputInfo& i) { return i.index == t->input; });
    });
    // Fetched when the first tap needs a stream and at most once per rescan, so a rescan that
    // changes nothing costs one request.
    std::optional<std::vector<SinkInfo>> sinks;
    for (const auto& i : wanted) {
      auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t->input == i.index; });
      Tap* tap = it == taps_.end() ? nullptr : it->get();
      if (tap && tap->sink == i.sink && !tap->dead) continue;
      // Given up on this sink. A move to another sink gets past this test, and the count starts
      // again there.
      if (tap && tap->sink == i.sink && tap->failures >= kMaxTapFailures) continue;
      if (!sinks) {
        auto all = conn_->sinks();
        if (!all) return err(all.error());
        sinks = std::move(all).value();
      }
      const auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const SinkInfo& s) { return s.index == i.sink; });
      if (sink == sinks->end()) continue;  // between sinks: its move is announced next
      if (!tap) {
        taps_.push_back(std::make_unique<Tap>());
        tap = taps_.back().get();
        tap->mix = this;
        tap->input = i.index;
      }
      if (tap->sink != i.sink) tap->failures = 0;
      // A stream that connects but dies each time reaches the limit of 3 after three new attempts
      // from a count of zero, and is then left alone on that sink.
      if (tap->dead) ++tap->failures;
      tap->close();
      tap->dead = false;
      tap->sink = i.sink;
      // What is left over from the old sink would otherwise be played ahead of the new sound.
      tap->backlog.clear();
      // A refusal at this point only marks the tap. It waits for the next rescan and is tried
      // again while its failures allow.
      if (!connect(*tap, sink->monitor)) {
        tap->dead = true;
        ++tap->failures;
      }
    }
    return {};
  }

  // Begins connecting and does not wait for the stream to be ready, unlike Stream::connect:
  // success or failure arrives in on_state when the loop next runs. On false the stream may still
  // exist; Tap::close() releases it.
  bool connect(Tap& tap, const std::string& monitor) {
    // The same format for every tap, whatever the sink uses. The server resamples and converts, so
    // mix_chunk can simply add the samples up.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kProcessRate, kProcessChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    tap.stream = pa_stream_new(conn_->ctx(), kProcessStreamName, &ss, &map);
    if (!tap.stream) return false;
    // The limit to one input has to be set before connecting. Without it the tap would hear
    // everything that plays on the sink.
    if (pa_stream_set_monitor_stream(tap.stream, tap.input) < 0) return false;
    pa_stream_set_read_callback(tap.stream, &ProcessMix::on_read, &tap);
    pa_stream_set_state_callback(tap.stream, &ProcessMix::on_state, &tap);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // 5 ms at 48,000 Hz is 240 frames of 8 bytes, so 1,920 bytes.
    attr.fragsize = bytes_for(kFragmentMs * 10'000, kProcessRate, pa_frame_size(&ss));
    // Not moved by the server: a move of its input ends it, and we follow.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    return pa_stream_connect_record(tap.stream, monitor.c_str(), &attr, flags) == 0;
  }

  std::shared_ptr<Connection> conn_;
  std::uint32_t target_;
  std::shared_ptr<EventCore> event_;
  // Held by pointer because the stream callbacks carry a tap's address, which must not change when
  // the vector grows.
  std::vector<std::unique_ptr<Tap>> taps_;
  bool initialized_ = false;
  bool running_ = false;
  bool rescan_ = false;
  bool held_ = false;
  std::optional<SteadyClock::time_point> origin_;
  std::optional<SteadyClock::time_point> last_data_;
  std::uint64_t chunks_out_ = 0;
  std::array<float, kChunkFrames * kProcessChannels> chunk_{};
};

class ProcessCapture final : public CaptureClient {
 public:
  explicit ProcessCapture(std::shared_ptr<ProcessMix> mix) : mix_(std::move(mix)) {}
  AudioResult<std::uint32_t> next_packet_size() override { return mix_->next_packet_size(); }
  AudioResult<Packet> get_buffer() override { return mix_->get_buffer(); }
  AudioResult<void> release_buffer(std::uint32_t) override { return mix_->release_buffer(); }

 private:
  std::shared_ptr<ProcessMix> mix_;
};

class ProcessClient final : public AudioClient {
 public:
  explicit ProcessClient(std::shared_ptr<ProcessMix> mix) : mix_(std::move(mix)) {}

  AudioResult<std::optional<WaveFormat>> mix_format() override {
    return std::optional<WaveFormat>(process_loopback_format());
  }

  AudioResult<void> initialize(ShareMode mode, std::uint32_t flags, std::int64_t, std::int64_t,
                               const WaveFormat& format) override {
    // The mix has one fixed format, so anything else is refused and not converted. Of the flags,
    // loopback is required, event callback is allowed and others are refused.
    if (mode != ShareMode::Shared || !(flags & kStreamFlagLoopback) ||
        (flags & ~(kStreamFlagLoopback | kStreamFlagEventCallback)) || format != process_loopback_format()) {
      return err(pulse_error(PA_ERR_NOTSUPPORTED));
    }
    if (mix_->initialized()) return err(pulse_error(PA_ERR_EXIST));
    return mix_->initialize();
  }

  AudioResult<std::unique_ptr<CaptureClient>> capture_client() override {
    if (!mix_->initialized()) return err(pulse_error(PA_ERR_BADSTATE));
    return std::unique_ptr<CaptureClient>(std::make_unique<ProcessCapture>(mix_));
  }

  AudioResult<void> set_event_handle(AudioEvent& event) override {
    // Binding needs the EventCore inside, which only our own event class has.
    auto* ours = dynamic_cast<PulseEvent*>(&event);
    if (!ours) return err(pulse_error(PA_ERR_INVALID));
    mix_->bind(ours->core());
    return {};
  }

  AudioResult<void> start() override { return mix_->start(); }
  AudioResult<void> stop() override { return mix_->stop(); }

 private:
  std::shared_ptr<ProcessMix> mix_;
};

// ---- endpoints ----------------------------------------------------------------

class PulseVolume final : public EndpointVolume {
 public:
  // Keeps the name and not the index, so muting still reaches a sink that was loaded again under
  // the same name.
  PulseVolume(std::shared_ptr<Connection> conn, std::string sink) : conn_(std::move(conn)), sink_(std::move(sink)) {}
  AudioResult<void> set_mute(bool mute) override {
    bool ok = false;
    auto r = conn_->finish(
        pa_context_set_sink_mute_by_name(conn_->ctx(), sink_.c_str(), mute ? 1 : 0, &Connection::on_success, &ok));
    if (!r) return r;
    if (!ok) return err(pulse_error(pa_context_errno(conn_->ctx())));
    return {};
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string sink_;
};

class PulseEndpoint final : public Endpoint {
 public:
  // follow_default is true only for an endpoint obtained as the default. Its streams then become
  // invalid when the default moves, while endpoints chosen by id or from a list stay with their
  // sink.
  PulseEndpoint(std::shared_ptr<Connection> conn, SinkInfo sink, bool follow_default)
      : conn_(std::move(conn)), sink_(std::move(sink)), follow_default_(follow_default) {}

  AudioResult<std::string> id() override { return sink_.name; }
  AudioResult<EndpointNames> names() override { return sink_.names; }
  AudioResult<std::optional<Bytes>> device_format() override {
    return std::optional<Bytes>(wave_format_bytes(device_format_of(sink_)));
  }

  AudioResult<std::unique_ptr<AudioClient>> activate_audio_client() override {
    // The sink as it is now: it may have gone, or come back with other settings.
    auto now = conn_->sink(sink_.name);
    if (!now) return err(now.error());
    if (!now.value()) return err(invalidated(PA_ERR_NOENTITY));
    // The stream shares the connection, so it keeps working after the endpoint and the enumerator
    // are gone.
    auto stream = std::make_shared<Stream>(conn_, std::move(*now.value()), follow_default_);
    return std::unique_ptr<AudioClient>(std::make_unique<PulseClient>(std::move(stream)));
  }

  AudioResult<std::unique_ptr<EndpointVolume>> activate_endpoint_volume() override {
    return std::unique_ptr<EndpointVolume>(std::make_unique<PulseVolume>(conn_, sink_.name));
  }

 private:
  std::shared_ptr<Connection> conn_;
  SinkInfo sink_;
  bool follow_default_;
};

class PulseCollection final : public EndpointCollection {
 public:
  // A snapshot: count and positions stay the same while sinks come and go. A sink that has gone in
  // the meantime shows up when its audio client is activated.
  PulseCollection(std::shared_ptr<Connection> conn, std::vector<SinkInfo> sinks)
      : conn_(std::move(conn)), sinks_(std::move(sinks)) {}
  AudioResult<std::uint32_t> count() override { return static_cast<std::uint32_t>(sinks_.size()); }
  AudioResult<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
    if (index >= sinks_.size()) return err(pulse_error(PA_ERR_NOENTITY));
    return std::unique_ptr<Endpoint>(std::make_unique<PulseEndpoint>(conn_, sinks_[index], false));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::vector<SinkInfo> sinks_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  AudioResult<std::unique_ptr<Endpoint>> default_render_endpoint(Role) override {
    auto name = conn_->default_sink_name();
    if (!name) return err(name.error());
    if (!name.value()) return err(pulse_error(PA_ERR_NOENTITY));
    // The name and the sink are two separate requests. A sink that goes away between them gives
    // the same "no entity" error as having no default.
    auto sink = conn_->sink(*name.value());
    if (!sink) return err(sink.error());
    if (!sink.value()) return err(pulse_error(PA_ERR_NOENTITY));
    return std::unique_ptr<Endpoint>(std::make_unique<PulseEndpoint>(conn_, std::move(*sink.value()), true));
  }

  AudioResult<std::unique_ptr<EndpointCollection>> render_endpoints() override {
    auto sinks = conn_->sinks();
    if (!sinks) return err(sinks.error());
    return std::unique_ptr<EndpointCollection>(std::make_unique<PulseCollection>(conn_, std::move(sinks).value()));
  }

  AudioResult<std::unique_ptr<Endpoint>> endpoint(std::string_view id) override {
    auto sink = conn_->sink(std::string(id));
    if (!sink) return err(sink.error());
    if (!sink.value()) return err(pulse_error(PA_ERR_NOENTITY));
    return std::unique_ptr<Endpoint>(std::make_unique<PulseEndpoint>(conn_, std::move(*sink.value()), false));
  }

 private:
  std::shared_ptr<Connection> conn_;
};

// ---- policy -------------------------------------------------------------------

// Module arguments: key=value pairs, values bare or quoted with ' or ", a
// backslash escaping the next character.
using ModuleArgs = std::vector<std::pair<std::string, std::string>>;

// Reads the pairs in order and keeps duplicates. "a=b c='d e'" gives a with "b" and c with "d e".
// A word without '=', an empty key or a quote left open makes the whole text unreadable, so a
// caller does not rebuild a module from half its arguments.
std::optional<ModuleArgs> parse_module_args(std::string_view s) {
  ModuleArgs out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (true) {
    while (i < s.size() && space(s[i])) ++i;
    if (i == s.size()) return out;
    const std::size_t key_start = i;
    while (i < s.size() && s[i] != '=' && !space(s[i])) ++i;
    if (i == s.size() || s[i] != '=' || i == key_start) return std::nullopt;
    std::string key(s.substr(key_start, i - key_start));
    ++i;
    std::string value;
    const char quote = i < s.size() && (s[i] == '\'' || s[i] == '"') ? s[i] : 0;
    if (quote) ++i;
    bool closed = !quote;
    while (i < s.size()) {
      const char c = s[i];
      // The next character is taken as it stands, even a quote or a space. A backslash at the very
      // end has nothing to escape and is kept.
      if (c == '\\' && i + 1 < s.size()) {
        value += s[i + 1];
        i += 2;
        continue;
      }
      // A quoted value ends at the same kind of quote, which is stepped over. A bare one ends at
      // white space, which the next round skips.
      if (quote ? c == quote : space(c)) {
        if (quote) {
          closed = true;
          ++i;
        }
        break;
      }
      value += c;
      ++i;
    }
    if (!closed) return std::nullopt;
    out.emplace_back(std::move(key), std::move(value));
  }
}

// Replaces every pair with that key and puts the new one at the end. An empty value removes the
// argument, which leaves the choice to the module.
void set_arg(ModuleArgs& args, const std::string& key, std::string value) {
  std::erase_if(args, [&](const auto& kv) { return kv.first == key; });
  if (!value.empty()) args.emplace_back(key, std::move(value));
}

std::string module_args_text(const ModuleArgs& args) {
  std::string out;
  for (const auto& [k, v] : args) {
    if (!out.empty()) out += ' ';
    // The server takes no escaped quote inside a quoted value, so the value
    // goes in the quotes it does not contain ("a='b c'" stays readable).
    const char quote = v.find('\'') == std::string::npos || v.find('"') != std::string::npos ? '\'' : '"';
    out += k;
    out += '=';
    out += quote;
    for (char c : v) {
      // Doubled so that parse_module_args would read the same value back: a\b is written as a\\b.
      if (c == quote || c == '\\') out += '\\';
      out += c;
    }
    out += quote;
  }
  return out;
}

// Gives the server's name for the sample layout, or null for a width it has no case for, which the
// callers refuse. Valid bits of 0 mean that the full width is used. Samples of 24 bits in 32 and
// packed 24-bit samples have different names, so both fields count.
const char* sample_format_name(const WaveFormat& f) {
  if (f.sub_format == kSubFormatIeeeFloat) return "float32le";
  const auto valid = f.valid_bits_per_sample ? f.valid_bits_per_sample : f.bits_per_sample;
  if (f.bits_per_sample == 16) return "s16le";
  if (f.bits_per_sample == 32 && valid == 24) return "s24_32le";
  if (f.bits_per_sample == 32) return "s32le";
  if (f.bits_per_sample == 24) return "s24le";
  return nullptr;
}

class PulsePolicy final : public PolicyConfig {
 public:
  explicit PulsePolicy(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  AudioResult<void> set_default_endpoint(std::string_view id, Role) override {
    // The server would take any name as the one to prefer; only a sink that
    // is there can become the default.
    auto sink = conn_->sink(std::string(id));
    if (!sink) return err(sink.error());
    if (!sink.value()) return err(pulse_error(PA_ERR_NOENTITY));
    bool ok = false;
    auto r = conn_->finish(pa_context_set_default_sink(conn_->ctx(), sink.value()->name.c_str(),
                                                       &Connection::on_success, &ok));
    if (!r) return r;
    if (!ok) return err(pulse_error(pa_context_errno(conn_->ctx())));
    return {};
  }

  // Only a virtual (null) sink can be given another format: its module is
  // loaded again under the same name with the new channels, rate and samples.
  AudioResult<void> set_device_format(std::string_view id, const WaveFormat& format, ByteView) override {
    auto sink = conn_->sink(std::string(id));
    if (!sink) return err(sink.error());
    if (!sink.value()) return err(pulse_error(PA_ERR_NOENTITY));
    const SinkInfo info = *sink.value();
    if (info.owner_module == PA_INVALID_INDEX) return err(pulse_error(PA_ERR_NOTSUPPORTED));
    auto module = module_info(info.owner_module);
    if (!module) return err(module.error());
    // A module that drives real hardware must not be unloaded here, since its sinks would vanish
    // and could not be rebuilt from our arguments.
    if (module->first != kNullSinkModule) return err(pulse_error(PA_ERR_NOTSUPPORTED));
    auto args = parse_module_args(module->second);
    const char* sample_format = sample_format_name(format);
    // Everything that can be refused beforehand is refused here, before the unload, so a bad
    // format leaves the existing sink as it was.
    if (!args || !sample_format || format.channels == 0 || format.channels > PA_CHANNELS_MAX) {
      return err(pulse_error(PA_ERR_NOTSUPPORTED));
    }
    // The arguments the module was loaded with are kept and only these five replaced, so its
    // properties, such as the description, survive.
    set_arg(*args, "sink_name", info.name);
    set_arg(*args, "channels", std::to_string(format.channels));
    set_arg(*args, "rate", std::to_string(format.samples_per_sec));
    set_arg(*args, "format", sample_format);
    set_arg(*args, "channel_map", channel_map_text(format.channel_mask, format.channels));

    // The old module has to go first: while its sink holds the name, the new one could not have
    // it.
    if (auto r = unload(info.owner_module, info.name); !r) return r;
    auto loaded = load(kNullSinkModule, module_args_text(*args));
    if (!loaded) {
      // Put the sink back as it was rather than leave it gone.
      (void)load(kNullSinkModule, module->second);
      // The caller learns why the new format failed, even when the old sink came back.
      return err(loaded.error());
    }
    return {};
  }

  AudioResult<void> create_virtual_sink(std::string_view name, std::string_view description,
                                        const WaveFormat& format) override {
    const char* sample_format = sample_format_name(format);
    // Quotes and backslashes are refused in the description because it is put between quotes
    // inside another quoted value.
    if (name.empty() || !sample_format || format.channels == 0 || format.channels > PA_CHANNELS_MAX ||
        description.find_first_of("\"\\") != std::string_view::npos) {
      return err(pulse_error(PA_ERR_INVALID));
    }
    // A second module under a taken name would make a sink of another name.
    auto existing = conn_->sink(std::string(name));
    if (!existing) return err(existing.error());
    if (existing.value()) return err(pulse_error(PA_ERR_EXIST));
    ModuleArgs args;
    set_arg(args, "sink_name", std::string(name));
    // Quoted twice: for "My Sink" the value is device.description="My Sink", and module_args_text
    // puts single quotes around the whole of it.
    set_arg(args, "sink_properties", std::string(kDescriptionKey) + "=\"" + std::string(description) + "\"");
    set_arg(args, "channels", std::to_string(format.channels));
    set_arg(args, "rate", std::to_string(format.samples_per_sec));
    set_arg(args, "format", sample_format);
    set_arg(args, "channel_map", channel_map_text(format.channel_mask, format.channels));
    auto loaded = load(kNullSinkModule, module_args_text(args));
    if (!loaded) return err(loaded.error());
    return {};
  }

  // False means that there was no such sink, so removing twice is not an error. A sink that does
  // not come from the null sink module is refused and stays.
  AudioResult<bool> remove_virtual_sink(std::string_view name) override {
    auto sink = conn_->sink(std::string(name));
    if (!sink) return err(sink.error());
    if (!sink.value()) return false;
    const SinkInfo info = *sink.value();
    if (info.owner_module == PA_INVALID_INDEX) return err(pulse_error(PA_ERR_NOTSUPPORTED));
    auto module = module_info(info.owner_module);
    if (!module) return err(module.error());
    if (module->first != kNullSinkModule) return err(pulse_error(PA_ERR_NOTSUPPORTED));
    if (auto r = unload(info.owner_module, info.name); !r) return err(r.error());
    return true;
  }

 private:
  AudioResult<std::pair<std::string, std::string>> module_info(std::uint32_t index) {
    struct Out {
      std::optional<std::pair<std::string, std::string>> module;
      bool failed = false;
    } out;
    auto r = conn_->finish(pa_context_get_module_info(
        conn_->ctx(), index,
        [](pa_context*, const pa_module_info* i, int eol, void* ud) {
          auto* o = static_cast<Out*>(ud);
          if (eol < 0) o->failed = true;
          if (i && eol == 0) o->module.emplace(i->name ? i->name : "", i->argument ? i->argument : "");
        },
        &out));
    if (!r) return err(r.error());
    if (out.failed || !out.module) return err(pulse_error(pa_context_errno(conn_->ctx())));
    // Gives the module's name and its argument text. A module loaded without arguments gives an
    // empty text, not an error.
    return *out.module;
  }

  // Unloads the module and waits until its sink's name is free again.
  AudioResult<void> unload(std::uint32_t index, const std::string& sink_name) {
    bool ok = false;
    auto r = conn_->finish(pa_context_unload_module(conn_->ctx(), index, &Connection::on_success, &ok));
    if (!r) return r;
    if (!ok) return err(pulse_error(pa_context_errno(conn_->ctx())));
    // The answer to the unload is followed by repeated lookups until the name is free, with a time
    // limit of their own.
    const auto deadline = SteadyClock::now() + kServerWait;
    while (true) {
      auto still = conn_->sink(sink_name);
      if (!still) return err(still.error());
      // Also finished when the name belongs to another module by now: the sink meant here is gone
      // either way.
      if (!still.value() || still.value()->owner_module != index) return {};
      if (SteadyClock::now() >= deadline) return err(pulse_error(PA_ERR_TIMEOUT));
    }
  }

  AudioResult<std::uint32_t> load(const char* name, const std::string& args) {
    // Doubles as the sign of failure: the callback stores this value when loading failed, and it
    // stays here if no index arrives.
    std::uint32_t index = PA_INVALID_INDEX;
    auto r = conn_->finish(pa_context_load_module(
        conn_->ctx(), name, args.c_str(),
        [](pa_context*, std::uint32_t idx, void* ud) { *static_cast<std::uint32_t*>(ud) = idx; }, &index));
    if (!r) return err(r.error());
    if (index == PA_INVALID_INDEX) return err(pulse_error(pa_context_errno(conn_->ctx())));
    return index;
  }

  std::shared_ptr<Connection> conn_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  // PulseAudio needs no setup per thread; what has to be set up belongs to each connection.
  AudioResult<void> initialize_thread() override { return {}; }
  void uninitialize_thread() override {}

  // Opens a connection of its own. Endpoints, collections and streams made through the enumerator
  // share it, and it closes with the last of them.
  AudioResult<std::unique_ptr<DeviceEnumerator>> device_enumerator() override {
    auto conn = Connection::open();
    if (!conn) return err(conn.error());
    return std::unique_ptr<DeviceEnumerator>(std::make_unique<PulseEnumerator>(std::move(conn).value()));
  }

  AudioResult<std::unique_ptr<PolicyConfig>> policy_config() override {
    auto conn = Connection::open();
    if (!conn) return err(conn.error());
    return std::unique_ptr<PolicyConfig>(std::make_unique<PulsePolicy>(std::move(conn).value()));
  }

  AudioResult<std::unique_ptr<AudioEvent>> create_event() override {
    return std::unique_ptr<AudioEvent>(std::make_unique<PulseEvent>());
  }

  // The connection is the activation: it answers within kServerWait or fails.
  AudioResult<std::unique_ptr<AudioClient>> activate_process_loopback(std::uint32_t pid) override {
    if (pid == 0) return err(pulse_error(PA_ERR_INVALID));
    auto conn = Connection::open();
    if (!conn) return err(conn.error());
    // Whether the process exists is not checked. One that is gone or plays nothing gives a client
    // that simply has no packets.
    auto mix = std::make_shared<ProcessMix>(std::move(conn).value(), pid);
    return std::unique_ptr<AudioClient>(std::make_unique<ProcessClient>(std::move(mix)));
  }
};

}  // namespace

AudioSystem& os_audio() {
  static PulseAudioSystem system;
  return system;
}

}  // namespace kestrune::platform::audio
