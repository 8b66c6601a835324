#pragma once
// A GPU in memory: devices that check their arguments as the real one does,
// keep what they made, and journal every call, so that drawing code can be
// checked call by call; failures, refused resizes and a lost device are
// injected. Pixels are not drawn.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/present.hpp"

namespace kestrune::platform::sim {

enum class GpuCall : std::uint8_t {
  CreateDevice,
  CreateSwapChain,
  CreateRenderTargetView,
  BackBuffer,
  Present,
  ResizeBuffers,
  CreateTexture,
  UpdateTexture,
  CreateBuffer,
  WriteBuffer,
  CreateProgram,
  CreateInputLayout,
  CreateSampler,
  SetRenderTarget,
  SetViewport,
  SetScissor,
  SetBlend,
  SetProgram,
  SetInputLayout,
  SetConstantBuffer,
  SetTexture,
  SetSampler,
  SetVertexBuffer,
  SetIndexBuffer,
  DrawIndexed,
  Clear,
};

// One call. `object` is the id of the object the call made or names (0: none);
// ids count from 1 across the whole simulation.
struct GpuEvent {
  GpuCall call = GpuCall::CreateDevice;
  int device = 0;
  std::uint64_t object = 0;
  std::uint64_t value = 0;  // a size, a count or a slot, as the call has one
  bool failed = false;
  // For draws: the state they were made with.
  std::optional<PixelRect> scissor;
  Viewport viewport;
  std::uint64_t texture = 0;  // slot 0
  BlendMode blend = BlendMode::Opaque;
  std::array<float, 4> colour{};  // clears
  TexelBox box;                   // texture updates
};

struct SimState;

class SimGpu final : public GpuSystem {
 public:
  SimGpu();
  ~SimGpu() override;

  // The next `times` calls of this kind fail with `error` (the failure is journalled).
  void fail(GpuCall call, GpuError error, int times = 1);
  // Every later call of this kind fails until cleared.
  void fail_always(GpuCall call, GpuError error);
  void clear_failures();
  // Every device made so far reports `reason` as lost.
  void lose_devices(GpuError reason);
  void set_max_texture_size(std::uint32_t size);

  std::vector<GpuEvent> events() const;
  void clear_events();
  std::size_t count(GpuCall call) const;
  std::size_t live_devices() const;
  std::size_t live_textures() const;
  std::size_t live_buffers() const;
  // Byte widths of the live buffers of one binding, by id.
  std::map<std::uint64_t, std::uint64_t> live_buffer_sizes(BufferBinding binding) const;

  Result<std::unique_ptr<GpuDevice>, GpuError> create_device(NativeWindow window) override;

 private:
  std::shared_ptr<SimState> state_;  // shared with the devices and their objects
};

}  // namespace kestrune::platform::sim
