/*
 * Simulates an audio system in memory: SimAudio takes the endpoints, packets and failures to play,
 * and callers meet them through the ordinary audio interfaces. An enumerator yields endpoints, an
 * endpoint its client, and the client a capture that drains the scripted packets. These objects
 * share one State through a shared_ptr, so they may outlive the SimAudio that made them, and what
 * they record there can be read back. Events are collected while State's mutex is held but set
 * after its release. A client must be initialized before it starts or gives a capture.
 */
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <condition_variable>

namespace kestrune::platform::sim {

using audio::AudioResult;
using audio::Error;

namespace {

// Codes in the HRESULT layout: 0x8007xxxx wraps a system error (0x80070490 carries 0x490, which is
// 1168), 0x8889xxxx comes from the Windows audio client.
constexpr std::uint32_t kNotFoundCode = 0x80070490;
constexpr std::uint32_t kNotInitializedCode = 0x88890001;
constexpr std::uint32_t kAlreadyInitializedCode = 0x88890002;
constexpr std::uint32_t kOutOfOrderCode = 0x88890007;
constexpr std::string_view kNotFoundText = "Element not found.";
constexpr std::uint32_t kAlreadyExistsCode = 0x800700B7;
constexpr std::string_view kAlreadyExistsText = "Cannot create a file when that file already exists.";
constexpr std::uint32_t kNotSupportedCode = 0x80070032;
constexpr std::string_view kNotSupportedText = "The request is not supported.";
constexpr std::string_view kNotInitializedText = "The audio client has not been initialized.";
constexpr std::string_view kAlreadyInitializedText = "The audio client has already been initialized.";
constexpr std::string_view kOutOfOrderText = "A buffer was requested while another one is held.";
constexpr std::string_view kInvalidatedText = "The audio endpoint device has been unplugged, or reconfigured.";

Error not_found() { return Error::other(kNotFoundCode, std::string(kNotFoundText)); }

// Derives the dependent sizes so that they agree with the rest: 16-bit stereo at 48000 gives a
// block_align of 2 * 16 / 8 = 4 and 48000 * 4 = 192000 bytes a second.
audio::WaveFormat plain_format(std::uint16_t tag, std::uint16_t bits, std::uint32_t rate, std::uint16_t channels) {
  audio::WaveFormat f;
  f.format_tag = tag;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

}  // namespace

audio::WaveFormat pcm16_format(std::uint32_t rate, std::uint16_t channels) {
  return plain_format(audio::kFormatPcm, 16, rate, channels);
}

audio::WaveFormat float32_format(std::uint32_t rate, std::uint16_t channels) {
  auto f = plain_format(audio::kFormatExtensible, 32, rate, channels);
  // The extensible layout adds 22 bytes to the plain header: 2 for the valid bits, 4 for the
  // channel mask and 16 for the sub-format GUID.
  f.extra_size = 22;
  f.valid_bits_per_sample = 32;
  // Bits 0 and 1 are front left and front right; a channel count other than two leaves the
  // speakers unassigned.
  f.channel_mask = channels == 2 ? 0x3 : 0;
  f.sub_format = audio::kSubFormatIeeeFloat;
  return f;
}

// Packed three-byte samples, so the valid bits equal the container and stereo has a block_align of
// 2 * 24 / 8 = 6.
audio::WaveFormat pcm24_format(std::uint32_t rate, std::uint16_t channels) {
  auto f = plain_format(audio::kFormatExtensible, 24, rate, channels);
  f.extra_size = 22;
  f.valid_bits_per_sample = 24;
  f.channel_mask = channels == 2 ? 0x3 : 0;
  f.sub_format = audio::kSubFormatPcm;
  return f;
}

// The shared part of an event: what a client sets and the thread waits on.
struct SimEventCore {
  std::mutex mu;  // guards set
  std::condition_variable cv;
  bool is_set = false;

  void set() {
    {
      std::scoped_lock hold(mu);
      is_set = true;
    }
    cv.notify_all();
  }
  // Resets the event as it reads it, so one set lets one wait through, and several sets before a
  // wait merge into one. A set made earlier is kept and returns at once; the predicate keeps a
  // spurious wake from counting.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock hold(mu);
    const bool got = cv.wait_for(hold, limit, [&] { return is_set; });
    is_set = false;
    return got;
  }
};

struct SimAudio::State {
  // Planned answers of one kind of call: one entry a call (an error, or
  // none for a pass), then `always` for every call after them.
  struct Plan {
    std::deque<std::optional<Error>> next;
    std::optional<Error> always;

    // Uses up the queued answers in order, then repeats `always`. After fail(op, e, 2), pass(op,
    // 1) and fail(op, f, kAlways) the calls answer e, e, none, f, f and so on.
    std::optional<Error> take() {
      if (next.empty()) return always;
      auto e = std::move(next.front());
      next.pop_front();
      return e;
    }
    // kAlways replaces the lasting answer and leaves the queued ones to be used first; an empty
    // error there ends an earlier lasting failure.
    void add(std::optional<Error> error, std::size_t times) {
      if (times == kAlways) {
        always = std::move(error);
        return;
      }
      for (std::size_t i = 0; i < times; ++i) next.push_back(error);
    }
  };

  mutable std::mutex mu;  // guards everything below; never held while calling out
  std::vector<SimEndpoint> endpoints;
  // One id a role, indexed by the role's numeric value. An id may name an endpoint that does not
  // exist.
  std::array<std::optional<std::string>, 3> defaults;
  std::map<Op, Plan> plans;
  std::map<audio::Role, Plan> role_plans;
  // One queue for all capture clients: a packet taken by one is not seen by another.
  std::deque<SimPacket> packets;
  std::deque<std::size_t> invalidations;
  std::map<Op, std::size_t> counts;
  std::vector<InitializeCall> inits;
  std::vector<SetDefaultCall> default_calls;
  std::vector<SetFormatCall> format_calls;
  std::map<std::string, bool> mutes;
  std::vector<std::string> virtual_sinks;
  std::size_t thread_inits = 0;
  std::size_t thread_uninits = 0;
  std::size_t live_clients = 0;
  std::size_t started = 0;
  std::size_t delivered = 0;
  std::size_t live_events = 0;
  // Weak, so that binding an event to a client does not keep its core alive once the owner drops
  // it.
  std::vector<std::weak_ptr<SimEventCore>> bound_events;
  std::vector<std::uint32_t> process_loopbacks;

  // The events to set, taken under mu and set after it is released.
  std::vector<std::shared_ptr<SimEventCore>> events_to_set() {
    std::vector<std::shared_ptr<SimEventCore>> out;
    std::erase_if(bound_events, [](const auto& w) { return w.expired(); });
    for (const auto& w : bound_events) {
      // The strong reference keeps the core alive until it is set, even if its event is destroyed
      // once mu is released.
      if (auto e = w.lock()) out.push_back(std::move(e));
    }
    return out;
  }

  // Counts the call and answers the planned failure, if any. Caller holds mu.
  std::optional<Error> take(Op op) {
    // Counted before the plan is asked, so calls() includes the calls that fail.
    ++counts[op];
    auto it = plans.find(op);
    if (it == plans.end()) return std::nullopt;
    return it->second.take();
  }

  // Null when no endpoint has the id. The pointer is good only while the caller holds mu, since
  // adding or erasing an endpoint may move the elements.
  const SimEndpoint* find(std::string_view id) const {
    for (const auto& e : endpoints) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
};

namespace {

using State = SimAudio::State;
using Op = SimAudio::Op;

// The caller owns this object while State refers only to its core. create_event adds it to
// live_events and the destructor takes it off, so the count shows events that were not destroyed.
class SimEvent final : public audio::AudioEvent {
 public:
  explicit SimEvent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~SimEvent() override {
    std::scoped_lock lock(state_->mu);
    --state_->live_events;
  }
  void set() override { core_->set(); }
  bool wait(std::chrono::milliseconds limit) override { return core_->wait(limit); }
  const std::shared_ptr<SimEventCore>& core() const { return core_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SimEventCore> core_ = std::make_shared<SimEventCore>();
};

// Call it with State's mu released: a woken thread will usually want mu at once.
void set_all(const std::vector<std::shared_ptr<SimEventCore>>& events) {
  for (const auto& e : events) e->set();
}

// Drains the shared queue one packet at a time: next_packet_size announces it, get_buffer moves it
// into held_, release_buffer lets it go. Planned answers are taken before the invalidation limit
// is looked at, so they are used up even on an invalidated client.
class SimCapture final : public audio::CaptureClient {
 public:
  SimCapture(std::shared_ptr<State> state, std::optional<std::size_t> invalidate_after)
      : state_(std::move(state)), invalidate_after_(invalidate_after) {}

  // A 0 tells the caller its drain is over. For a script of 480 frames, a gap and 240 frames it
  // answers 480 until that packet is released, then 0 while removing the gap, then 240.
  AudioResult<std::uint32_t> next_packet_size() override {
    std::vector<std::shared_ptr<SimEventCore>> more;
    AudioResult<std::uint32_t> out = 0u;
    {
      std::scoped_lock lock(state_->mu);
      if (auto e = state_->take(Op::NextPacketSize)) return err(*e);
      if (invalidated()) return err(Error::device_invalidated(std::string(kInvalidatedText)));
      if (held_) return held_->frames;
      auto& q = state_->packets;
      if (q.empty()) return 0u;
      if (q.front().kind == SimPacket::Kind::Gap) {
        q.pop_front();
        // A gap ends this drain; what follows it waits for the next one.
        if (!q.empty()) more = state_->events_to_set();
      } else {
        out = q.front().frames;
      }
    }
    // Without this wake a client that waits after the 0 would sleep on, although packets are left
    // behind the gap.
    set_all(more);
    return out;
  }

  // The data pointer refers to memory of this client and may be used until release_buffer; a
  // second call before that is refused. A gap at the front reads as an empty packet and stays
  // queued, since only next_packet_size removes it.
  AudioResult<audio::Packet> get_buffer() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::GetBuffer)) return err(*e);
    if (invalidated()) return err(Error::device_invalidated(std::string(kInvalidatedText)));
    if (held_) return err(Error::other(kOutOfOrderCode, std::string(kOutOfOrderText)));
    auto& q = state_->packets;
    if (q.empty() || q.front().kind == SimPacket::Kind::Gap) return audio::Packet{};
    held_ = std::move(q.front());
    q.pop_front();
    audio::Packet p;
    p.frames = held_->frames;
    switch (held_->kind) {
      case SimPacket::Kind::Data: p.data = held_->data.data(); break;
      // The filler has 64 bytes a frame, room for 16 channels of 32-bit samples, and at least one
      // byte, so the pointer is not null even for a packet of no frames.
      case SimPacket::Kind::Silent:
        // A silent packet's buffer may hold anything; callers must not copy it.
        garbage_.assign(std::max<std::size_t>(held_->frames * 64u, 1), 0xA5);
        p.data = garbage_.data();
        p.flags = audio::kBufferFlagSilent;
        break;
      case SimPacket::Kind::Null: break;
      case SimPacket::Kind::Gap: break;
    }
    return p;
  }

  // The frame count is ignored and the packet goes whole. With nothing held the call succeeds but
  // counts nothing, so a surplus release does not bring the invalidation closer.
  AudioResult<void> release_buffer(std::uint32_t) override {
    std::scoped_lock lock(state_->mu);
    if (held_) {
      held_.reset();
      ++delivered_;
      ++state_->delivered;
    }
    return {};
  }

 private:
  // Counts the packets this client has released. A limit of 2 lets two go and fails the size and
  // buffer calls after them; a limit of 0 fails from the first call. Once true it stays true.
  bool invalidated() const { return invalidate_after_ && delivered_ >= *invalidate_after_; }

  std::shared_ptr<State> state_;
  std::optional<std::size_t> invalidate_after_;
  std::optional<SimPacket> held_;
  Bytes garbage_;
  std::size_t delivered_ = 0;
};

// One activation of an endpoint or of a process loopback. Whoever makes it adds to live_clients
// with mu held, so the constructor must neither lock nor count; the destructor does both.
class SimClient final : public audio::AudioClient {
 public:
  SimClient(std::shared_ptr<State> state, std::string id, std::optional<audio::WaveFormat> mix)
      : state_(std::move(state)), id_(std::move(id)), mix_(mix) {}
  ~SimClient() override {
    std::scoped_lock lock(state_->mu);
    --state_->live_clients;
    // A client dropped while running must give back its place in the started count.
    if (started_) --state_->started;
  }

  AudioResult<std::optional<audio::WaveFormat>> mix_format() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::MixFormat)) return err(*e);
    return mix_;
  }

  AudioResult<void> initialize(audio::ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                               std::int64_t periodicity, const audio::WaveFormat& format) override {
    std::scoped_lock lock(state_->mu);
    // Recorded before anything can fail, so initialize_calls shows refused attempts too. A planned
    // failure leaves the client uninitialized, and the same client can try again.
    state_->inits.push_back({id_, mode, flags, buffer_duration, periodicity, format});
    if (auto e = state_->take(Op::Initialize)) return err(*e);
    if (initialized_) return err(Error::other(kAlreadyInitializedCode, std::string(kAlreadyInitializedText)));
    initialized_ = true;
    return {};
  }

  AudioResult<std::unique_ptr<audio::CaptureClient>> capture_client() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::CaptureService)) return err(*e);
    if (!initialized_) return err(Error::other(kNotInitializedCode, std::string(kNotInitializedText)));
    // Each new capture client takes the oldest queued limit; without one it is never invalidated.
    std::optional<std::size_t> after;
    if (!state_->invalidations.empty()) {
      after = state_->invalidations.front();
      state_->invalidations.pop_front();
    }
    return std::unique_ptr<audio::CaptureClient>(std::make_unique<SimCapture>(state_, after));
  }

  AudioResult<void> set_event_handle(audio::AudioEvent& event) override {
    // Only a SimEvent has a core to bind. For any other event this is null, which is refused below
    // before it is used.
    auto* ours = dynamic_cast<SimEvent*>(&event);
    bool waiting = false;
    {
      std::scoped_lock lock(state_->mu);
      if (auto e = state_->take(Op::SetEventHandle)) return err(*e);
      if (!ours) return err(Error::other(kNotSupportedCode, std::string(kNotSupportedText)));
      state_->bound_events.push_back(ours->core());
      // Packets scripted before the event was bound could not set it, so it is set here; otherwise
      // the caller would wait for a signal that has already passed.
      waiting = !state_->packets.empty();
    }
    if (waiting) ours->set();
    return {};
  }

  AudioResult<void> start() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::Start)) return err(*e);
    if (!initialized_) return err(Error::other(kNotInitializedCode, std::string(kNotInitializedText)));
    // Counts running clients, not calls: a repeated start adds nothing, and stop takes off only
    // what a start added.
    if (!started_) ++state_->started;
    started_ = true;
    return {};
  }

  AudioResult<void> stop() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::Stop)) return err(*e);
    if (started_) --state_->started;
    started_ = false;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::string id_;
  std::optional<audio::WaveFormat> mix_;
  bool initialized_ = false;
  bool started_ = false;
};

// Keeps the mute state in State by endpoint id, where muted() finds it; an id never set stays
// absent instead of reading as unmuted.
class SimVolume final : public audio::EndpointVolume {
 public:
  SimVolume(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  AudioResult<void> set_mute(bool mute) override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::SetMute)) return err(*e);
    state_->mutes[id_] = mute;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::string id_;
};

// Mixes a snapshot with the present state: id and names come from the copy, while the device
// format and both activations look the id up again, so later changes and removals show.
class SimEndpointObject final : public audio::Endpoint {
 public:
  SimEndpointObject(std::shared_ptr<State> state, SimEndpoint snapshot)
      : state_(std::move(state)), e_(std::move(snapshot)) {}

  AudioResult<std::string> id() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::GetId)) return err(*e);
    return e_.id;
  }
  AudioResult<audio::EndpointNames> names() override {
    // Needs no lock, as e_ belongs to this object and does not change after construction.
    if (e_.properties_fail) return err(Error::other(kNotFoundCode, std::string(kNotFoundText)));
    return e_.names;
  }
  AudioResult<std::optional<Bytes>> device_format() override {
    std::scoped_lock lock(state_->mu);
    if (const auto* now = state_->find(e_.id)) return now->device_format;
    return err(not_found());
  }
  AudioResult<std::unique_ptr<audio::AudioClient>> activate_audio_client() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::Activate)) return err(*e);
    const auto* now = state_->find(e_.id);
    // The endpoint was there when it was listed and is gone now, so this is a lost device and not
    // an unknown id.
    if (!now) return err(Error::device_invalidated(std::string(kInvalidatedText)));
    ++state_->live_clients;
    return std::unique_ptr<audio::AudioClient>(std::make_unique<SimClient>(
        state_, now->id, now->mix_format_null ? std::nullopt : std::optional<audio::WaveFormat>(now->mix_format)));
  }
  AudioResult<std::unique_ptr<audio::EndpointVolume>> activate_endpoint_volume() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::ActivateVolume)) return err(*e);
    if (!state_->find(e_.id)) return err(Error::device_invalidated(std::string(kInvalidatedText)));
    return std::unique_ptr<audio::EndpointVolume>(std::make_unique<SimVolume>(state_, e_.id));
  }

 private:
  std::shared_ptr<State> state_;
  SimEndpoint e_;
};

// Holds a copy of the list, so count and indices stay steady while endpoints come and go. An item
// for a removed endpoint can still be taken; activating it then fails.
class SimCollection final : public audio::EndpointCollection {
 public:
  SimCollection(std::shared_ptr<State> state, std::vector<SimEndpoint> items)
      : state_(std::move(state)), items_(std::move(items)) {}
  AudioResult<std::uint32_t> count() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::Count)) return err(*e);
    return static_cast<std::uint32_t>(items_.size());
  }
  AudioResult<std::unique_ptr<audio::Endpoint>> item(std::uint32_t index) override {
    {
      std::scoped_lock lock(state_->mu);
      if (auto e = state_->take(Op::Item)) return err(*e);
    }
    if (index >= items_.size()) return err(not_found());
    return std::unique_ptr<audio::Endpoint>(std::make_unique<SimEndpointObject>(state_, items_[index]));
  }

 private:
  std::shared_ptr<State> state_;
  std::vector<SimEndpoint> items_;
};

class SimEnumerator final : public audio::DeviceEnumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<State> state) : state_(std::move(state)) {}

  AudioResult<std::unique_ptr<audio::Endpoint>> default_render_endpoint(audio::Role role) override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::DefaultEndpoint)) return err(*e);
    // remove_endpoint leaves this id in place, so a default can name a missing endpoint; that
    // answers not found until one with the id is added again.
    const auto& id = state_->defaults[static_cast<std::size_t>(role)];
    const SimEndpoint* found = id ? state_->find(*id) : nullptr;
    if (!found) return err(not_found());
    return std::unique_ptr<audio::Endpoint>(std::make_unique<SimEndpointObject>(state_, *found));
  }
  AudioResult<std::unique_ptr<audio::EndpointCollection>> render_endpoints() override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::RenderEndpoints)) return err(*e);
    return std::unique_ptr<audio::EndpointCollection>(std::make_unique<SimCollection>(state_, state_->endpoints));
  }
  AudioResult<std::unique_ptr<audio::Endpoint>> endpoint(std::string_view id) override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::GetDevice)) return err(*e);
    const SimEndpoint* found = state_->find(id);
    if (!found) return err(not_found());
    return std::unique_ptr<audio::Endpoint>(std::make_unique<SimEndpointObject>(state_, *found));
  }

 private:
  std::shared_ptr<State> state_;
};

// Changes the same endpoints and defaults that the enumerator reads, so the next lookup sees a new
// default or sink.
class SimPolicy final : public audio::PolicyConfig {
 public:
  explicit SimPolicy(std::shared_ptr<State> state) : state_(std::move(state)) {}

  AudioResult<void> set_default_endpoint(std::string_view id, audio::Role role) override {
    std::scoped_lock lock(state_->mu);
    SimAudio::SetDefaultCall call{std::string(id), role, false};
    std::optional<Error> failure;
    // Failures are planned by role here, so one role can fail while the others succeed, and
    // calls() does not count this call. The planned answer is used up even when the id is unknown.
    if (auto it = state_->role_plans.find(role); it != state_->role_plans.end()) failure = it->second.take();
    if (!failure && !state_->find(id)) failure = not_found();
    if (!failure) {
      state_->defaults[static_cast<std::size_t>(role)] = std::string(id);
      call.ok = true;
    }
    // Refused calls are recorded as well, with ok left false.
    state_->default_calls.push_back(call);
    if (failure) return err(*failure);
    return {};
  }

  AudioResult<void> set_device_format(std::string_view id, const audio::WaveFormat& format,
                                      ByteView mix_format) override {
    std::scoped_lock lock(state_->mu);
    // Both formats are recorded, also when the call fails, but only the device format is applied
    // below; the endpoint's own mix_format stays as it was.
    state_->format_calls.push_back({std::string(id), format, Bytes(mix_format.begin(), mix_format.end())});
    if (auto e = state_->take(Op::SetDeviceFormat)) return err(*e);
    for (auto& e : state_->endpoints) {
      if (e.id == id) {
        e.device_format = audio::wave_format_bytes(format);
        return {};
      }
    }
    return err(not_found());
  }

  AudioResult<void> create_virtual_sink(std::string_view name, std::string_view description,
                                        const audio::WaveFormat& format) override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::CreateVirtualSink)) return err(*e);
    // The name becomes the endpoint's id, so it must differ from the id of every endpoint, not
    // just of other sinks.
    if (state_->find(name)) return err(Error::other(kAlreadyExistsCode, std::string(kAlreadyExistsText)));
    SimEndpoint e;
    e.id = std::string(name);
    e.names.friendly_name = std::string(description);
    e.mix_format = format;
    e.device_format = audio::wave_format_bytes(format);
    state_->endpoints.push_back(std::move(e));
    state_->virtual_sinks.emplace_back(name);
    return {};
  }

  AudioResult<bool> remove_virtual_sink(std::string_view name) override {
    std::scoped_lock lock(state_->mu);
    if (auto e = state_->take(Op::RemoveVirtualSink)) return err(*e);
    if (!state_->find(name)) return false;
    // An endpoint that exists but is not listed as a virtual sink is refused; a name with no
    // endpoint has already answered false, which is not an error.
    if (std::find(state_->virtual_sinks.begin(), state_->virtual_sinks.end(), name) == state_->virtual_sinks.end()) {
      return err(Error::other(kNotSupportedCode, std::string(kNotSupportedText)));
    }
    std::erase_if(state_->endpoints, [&](const SimEndpoint& e) { return e.id == name; });
    std::erase(state_->virtual_sinks, std::string(name));
    // Unlike remove_endpoint, this also clears each role that had the sink as its default.
    for (auto& d : state_->defaults) {
      if (d == name) d.reset();
    }
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

SimAudio::SimAudio() : state_(std::make_shared<State>()) {}

void SimAudio::add_endpoint(SimEndpoint endpoint) {
  std::scoped_lock lock(state_->mu);
  state_->endpoints.push_back(std::move(endpoint));
}

// Objects already handed out live on and notice the removal at their next lookup.
void SimAudio::remove_endpoint(const std::string& id) {
  std::scoped_lock lock(state_->mu);
  std::erase_if(state_->endpoints, [&](const SimEndpoint& e) { return e.id == id; });
}

// Sets every role at once without checking that the endpoint exists; an empty id leaves no
// default.
void SimAudio::set_default(std::optional<std::string> id) {
  std::scoped_lock lock(state_->mu);
  for (auto& d : state_->defaults) d = id;
}

void SimAudio::fail(Op op, Error error, std::size_t times) {
  std::scoped_lock lock(state_->mu);
  state_->plans[op].add(std::move(error), times);
}

// Places a failure later in a run: pass(op, 2) and then fail(op, e, 1) lets two calls through and
// fails the third.
void SimAudio::pass(Op op, std::size_t times) {
  std::scoped_lock lock(state_->mu);
  state_->plans[op].add(std::nullopt, times);
}

void SimAudio::fail_set_default(audio::Role role, Error error, std::size_t times) {
  std::scoped_lock lock(state_->mu);
  state_->role_plans[role].add(std::move(error), times);
}

// Appends to what is still queued. The packets are in place before the events are set, so a woken
// client finds them.
void SimAudio::script(std::vector<SimPacket> packets) {
  std::vector<std::shared_ptr<SimEventCore>> events;
  {
    std::scoped_lock lock(state_->mu);
    for (auto& p : packets) state_->packets.push_back(std::move(p));
    events = state_->events_to_set();
  }
  set_all(events);
}

// Wakes the bound events without adding a packet; with an empty queue the woken client finds
// nothing to read.
void SimAudio::signal_events() {
  std::vector<std::shared_ptr<SimEventCore>> events;
  {
    std::scoped_lock lock(state_->mu);
    events = state_->events_to_set();
  }
  set_all(events);
}

std::size_t SimAudio::live_events() const {
  std::scoped_lock lock(state_->mu);
  return state_->live_events;
}

std::vector<std::uint32_t> SimAudio::process_loopbacks() const {
  std::scoped_lock lock(state_->mu);
  return state_->process_loopbacks;
}

// Affects a capture client made later, not one that exists: the limits are handed out in the order
// queued, one a client.
void SimAudio::invalidate_after_packets(std::size_t packets) {
  std::scoped_lock lock(state_->mu);
  state_->invalidations.push_back(packets);
}

std::optional<std::string> SimAudio::default_id(audio::Role role) const {
  std::scoped_lock lock(state_->mu);
  return state_->defaults[static_cast<std::size_t>(role)];
}

std::vector<SimAudio::InitializeCall> SimAudio::initialize_calls() const {
  std::scoped_lock lock(state_->mu);
  return state_->inits;
}

std::vector<SimAudio::SetDefaultCall> SimAudio::set_default_calls() const {
  std::scoped_lock lock(state_->mu);
  return state_->default_calls;
}

std::vector<SimAudio::SetFormatCall> SimAudio::set_format_calls() const {
  std::scoped_lock lock(state_->mu);
  return state_->format_calls;
}

std::size_t SimAudio::calls(Op op) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->counts.find(op);
  return it == state_->counts.end() ? 0 : it->second;
}

std::size_t SimAudio::thread_inits() const {
  std::scoped_lock lock(state_->mu);
  return state_->thread_inits;
}

std::size_t SimAudio::thread_uninits() const {
  std::scoped_lock lock(state_->mu);
  return state_->thread_uninits;
}

std::size_t SimAudio::live_clients() const {
  std::scoped_lock lock(state_->mu);
  return state_->live_clients;
}

std::size_t SimAudio::started_clients() const {
  std::scoped_lock lock(state_->mu);
  return state_->started;
}

std::size_t SimAudio::packets_delivered() const {
  std::scoped_lock lock(state_->mu);
  return state_->delivered;
}

std::optional<bool> SimAudio::muted(const std::string& id) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->mutes.find(id);
  if (it == state_->mutes.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SimAudio::virtual_sinks() const {
  std::scoped_lock lock(state_->mu);
  return state_->virtual_sinks;
}

// A planned failure is left out of thread_inits, so a caller that undoes only its successful calls
// ends with equal counts of inits and uninits.
AudioResult<void> SimAudio::initialize_thread() {
  std::scoped_lock lock(state_->mu);
  if (auto e = state_->take(Op::ThreadInit)) return err(*e);
  ++state_->thread_inits;
  return {};
}

void SimAudio::uninitialize_thread() {
  std::scoped_lock lock(state_->mu);
  ++state_->thread_uninits;
}

AudioResult<std::unique_ptr<audio::DeviceEnumerator>> SimAudio::device_enumerator() {
  std::scoped_lock lock(state_->mu);
  if (auto e = state_->take(Op::Enumerator)) return err(*e);
  return std::unique_ptr<audio::DeviceEnumerator>(std::make_unique<SimEnumerator>(state_));
}

AudioResult<std::unique_ptr<audio::PolicyConfig>> SimAudio::policy_config() {
  std::scoped_lock lock(state_->mu);
  if (auto e = state_->take(Op::Policy)) return err(*e);
  return std::unique_ptr<audio::PolicyConfig>(std::make_unique<SimPolicy>(state_));
}

AudioResult<std::unique_ptr<audio::AudioEvent>> SimAudio::create_event() {
  std::scoped_lock lock(state_->mu);
  if (auto e = state_->take(Op::CreateEvent)) return err(*e);
  ++state_->live_events;
  return std::unique_ptr<audio::AudioEvent>(std::make_unique<SimEvent>(state_));
}

AudioResult<std::unique_ptr<audio::AudioClient>> SimAudio::activate_process_loopback(std::uint32_t pid) {
  std::scoped_lock lock(state_->mu);
  // Recorded even when the activation then fails; the pid is not checked, so any number can get a
  // client.
  state_->process_loopbacks.push_back(pid);
  if (auto e = state_->take(Op::ActivateProcessLoopback)) return err(*e);
  ++state_->live_clients;
  // The client belongs to no listed endpoint. Its id marks its entries in initialize_calls: pid 42
  // gives "process:42".
  return std::unique_ptr<audio::AudioClient>(
      std::make_unique<SimClient>(state_, "process:" + std::to_string(pid), audio::process_loopback_format()));
}

}  // namespace kestrune::platform::sim
