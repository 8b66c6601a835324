#pragma once
// A sound system in memory: endpoints with their ids, names and mix formats,
// a default per role, loopback clients that deliver scripted packets, and
// failures of any step on demand, so every path of the callers can be driven.
// Every call is recorded.

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace kestrune::platform::sim {

struct SimEndpoint {
  std::string id;
  audio::EndpointNames names;
  audio::WaveFormat mix_format;
  bool mix_format_null = false;  // its clients' GetMixFormat answers no record
  std::optional<Bytes> device_format;
  bool properties_fail = false;  // its names cannot be read
};

// One poll's worth of a capture client's queue.
struct SimPacket {
  enum class Kind : std::uint8_t { Data, Silent, Null, Gap };
  Kind kind = Kind::Gap;
  Bytes data;  // Data: frames x block alignment bytes
  std::uint32_t frames = 0;

  static SimPacket of_data(Bytes bytes, std::uint32_t frames) { return {Kind::Data, std::move(bytes), frames}; }
  // Flagged silent; its buffer holds garbage that must not be copied.
  static SimPacket silent(std::uint32_t frames) { return {Kind::Silent, {}, frames}; }
  // No buffer at all.
  static SimPacket null(std::uint32_t frames) { return {Kind::Null, {}, frames}; }
  // Nothing waiting: ends one drain.
  static SimPacket gap() { return {}; }
};

// Mix format records of the kinds endpoints report.
audio::WaveFormat pcm16_format(std::uint32_t rate, std::uint16_t channels);
audio::WaveFormat float32_format(std::uint32_t rate, std::uint16_t channels);
// 24 valid bits in 24-bit containers.
audio::WaveFormat pcm24_format(std::uint32_t rate, std::uint16_t channels);

class SimAudio final : public audio::AudioSystem {
 public:
  enum class Op : std::uint8_t {
    ThreadInit,
    Enumerator,
    Policy,
    DefaultEndpoint,
    RenderEndpoints,
    Count,
    Item,
    GetDevice,
    GetId,
    Activate,
    ActivateVolume,
    MixFormat,
    Initialize,
    CaptureService,
    Start,
    Stop,
    NextPacketSize,
    GetBuffer,
    SetMute,
    SetDeviceFormat,
    CreateVirtualSink,
    RemoveVirtualSink,
    CreateEvent,
    SetEventHandle,
    ActivateProcessLoopback,
  };
  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();

  struct InitializeCall {
    std::string endpoint_id;
    audio::ShareMode mode = audio::ShareMode::Shared;
    std::uint32_t flags = 0;
    std::int64_t buffer_duration = 0;
    std::int64_t periodicity = 0;
    audio::WaveFormat format;
  };
  struct SetDefaultCall {
    std::string id;
    audio::Role role = audio::Role::Console;
    bool ok = false;
  };
  struct SetFormatCall {
    std::string id;
    audio::WaveFormat format;
    Bytes mix_format;
  };

  SimAudio();

  // Set-up.
  void add_endpoint(SimEndpoint endpoint);
  void remove_endpoint(const std::string& id);
  // The default of every role; none clears it.
  void set_default(std::optional<std::string> id);
  // Plans the answers of `op`, in the order given by successive plans: the
  // next `times` calls fail with `error` (kAlways: every call after the
  // planned ones), or pass. Unplanned calls pass.
  void fail(Op op, audio::Error error, std::size_t times = kAlways);
  void pass(Op op, std::size_t times);
  void fail_set_default(audio::Role role, audio::Error error, std::size_t times = kAlways);
  // Packets that every capture client takes from in turn; once they run out
  // the queue is empty at every poll.
  void script(std::vector<SimPacket> packets);
  // Every event a client was given is set (as when data arrives); script
  // does this too.
  void signal_events();
  // The next capture client made reports the device invalidated once it has
  // delivered `packets` packets (0: at its first poll). Queued per client.
  void invalidate_after_packets(std::size_t packets);

  // What happened.
  std::optional<std::string> default_id(audio::Role role = audio::Role::Console) const;
  std::vector<InitializeCall> initialize_calls() const;
  std::vector<SetDefaultCall> set_default_calls() const;
  std::vector<SetFormatCall> set_format_calls() const;
  std::size_t calls(Op op) const;
  std::size_t thread_inits() const;    // successful ones
  std::size_t thread_uninits() const;
  std::size_t live_clients() const;    // audio clients not yet released
  std::size_t started_clients() const; // started and not stopped
  std::size_t packets_delivered() const;
  std::size_t live_events() const;
  // The process ids asked for by activate_process_loopback, in order.
  std::vector<std::uint32_t> process_loopbacks() const;
  std::optional<bool> muted(const std::string& id) const;
  // The virtual sinks made through the policy and not yet removed, by id.
  std::vector<std::string> virtual_sinks() const;

  audio::AudioResult<void> initialize_thread() override;
  void uninitialize_thread() override;
  audio::AudioResult<std::unique_ptr<audio::DeviceEnumerator>> device_enumerator() override;
  audio::AudioResult<std::unique_ptr<audio::PolicyConfig>> policy_config() override;
  audio::AudioResult<std::unique_ptr<audio::AudioEvent>> create_event() override;
  // A client with the id "process:" + pid that delivers the scripted packets.
  audio::AudioResult<std::unique_ptr<audio::AudioClient>> activate_process_loopback(std::uint32_t pid) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::platform::sim
