#pragma once
// Adapters, devices, surfaces and the video processor in memory: any
// adapter list (software adapters, other vendors, adapters whose device
// cannot be made or comes back without a device or a context), scripted
// failures and empty answers of every call, and a record of every call and
// of what it was given. Copies, maps and uploads move the bytes for real.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::platform::sim {

using encoder::GraphicsError;

enum class GraphicsCall : std::uint8_t {
  CreateFactory,
  EnumAdapter,
  AdapterDesc,
  CreateDevice,
  CreateTexture,
  QueryVideoDevice,
  QueryVideoContext,
  CreateEnumerator,
  CreateProcessor,
  CreateOutputView,
  CreateInputView,
  Map,
  Blt,
};

// A scripted answer: an error, or success with nothing in it.
struct SimAnswer {
  std::optional<GraphicsError> error;
  bool null = false;
};

struct SimAdapterSpec {
  std::u16string description;  // cut to 127 units; may hold lone surrogates
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t flags = 0;
  std::optional<GraphicsError> desc_error;
  std::optional<GraphicsError> create_error;
  bool null_device = false;
  bool null_context = false;
  // Answers of the device it makes, for every call of that kind.
  std::map<GraphicsCall, SimAnswer> device_script;
};

struct SimGraphicsState;

// What happened, in order, as short lines ("create_texture dev=2 1920x1080
// bgra staging bind=0x0 cpu=0x20000", "copy dst=3 src=image", ...), and
// the records the calls were given.
struct GraphicsJournal {
  std::vector<std::string> events;
  std::vector<encoder::TextureDesc> textures;  // every create_texture request
  std::vector<encoder::CreateDeviceArgs> device_args;
  std::vector<encoder::VideoContentDesc> contents;
  std::vector<encoder::VideoRotation> rotations;  // every set_stream_rotation
  std::vector<const encoder::Texture*> input_views;  // the surface of each input view made
  std::vector<const encoder::Texture*> blt_inputs;   // the surface each blt read
  std::size_t count(std::string_view event_prefix) const;
};

// One simulated device and its context; failures are scripted on the pair.
class SimDevice {
 public:
  // The next `times` calls of `call` on this device answer `answer`.
  void script(GraphicsCall call, SimAnswer answer, std::size_t times = SIZE_MAX);
  void set_vendor(std::optional<std::uint32_t> vendor);
  int id() const { return id_; }
  // The device and its context; null halves once they were released (a
  // device the test made itself is held here until the graphics go).
  encoder::DevicePair pair() const;

 private:
  friend class SimGraphics;
  friend struct SimGraphicsState;
  int id_ = 0;
  SimGraphicsState* state_ = nullptr;  // which owns this handle
  std::weak_ptr<encoder::Device> device_;
  std::weak_ptr<encoder::DeviceContext> context_;
};

class SimGraphics final : public encoder::GraphicsSystem {
 public:
  SimGraphics();

  void set_adapters(std::vector<SimAdapterSpec> adapters);
  // Graphics-system and factory calls (CreateFactory, EnumAdapter,
  // CreateDevice) answered from a script, for the next `times` calls.
  void script(GraphicsCall call, SimAnswer answer, std::size_t times = SIZE_MAX);
  // A device of this vendor that no adapter made (the capture device of a test).
  SimDevice& make_device(std::optional<std::uint32_t> vendor);
  // The device made by the n-th successful create_device, counted from 0.
  SimDevice* created_device(std::size_t n);

  GraphicsJournal journal() const;
  // Textures, views, processors and devices still held by someone.
  std::size_t live_objects() const;

  Result<std::shared_ptr<encoder::GraphicsFactory>, GraphicsError> create_factory() override;

 private:
  std::shared_ptr<SimGraphicsState> state_;
  std::vector<encoder::DevicePair> made_;  // the devices of make_device
};

}  // namespace kestrune::platform::sim
