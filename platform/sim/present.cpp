/*
 * Simulates a GPU by journalling calls and checking arguments, with one SimState shared by the
 * SimGpu, its devices and the objects that need it. A creating call takes an id, then goes through
 * record(), which logs it and may answer an injected failure, and only then checks its arguments
 * and makes the object. Binding calls are journalled too, and the device remembers part of that
 * state to attach to later draws. Textures, buffers and devices register in their constructors and
 * leave in their destructors, which is what the live counts report. SimState's mutex is not
 * recursive, so its lock must be released before record(), new_id() or such a constructor runs.
 */
#include "platform/sim/present.hpp"

#include <algorithm>

namespace kestrune::platform::sim {

struct SimFailure {
  GpuError error;
  int remaining = 0;  // < 0: always
};

// Held by shared_ptr, so a device, texture or buffer that outlives the SimGpu can still deregister
// itself.
struct SimState {
  mutable std::mutex mu;  // guards everything below; never held across a caller's code
  std::vector<GpuEvent> events;
  std::map<GpuCall, SimFailure> failures;
  // Devices are numbered from 1, so 0 means that none is lost.
  int lost_below = 0;  // devices numbered below this are lost
  GpuError lost_reason;
  std::uint64_t next_id = 1;
  int next_device = 1;
  std::uint32_t max_size = 16384;
  std::size_t live_devices = 0;
  std::size_t live_textures = 0;
  std::map<std::uint64_t, std::pair<BufferBinding, std::uint64_t>> live_buffers;

  // Ids are taken before the call is judged, so a failed creation uses one up too and the journal
  // can hold ids that never belonged to an object.
  std::uint64_t new_id() {
    std::scoped_lock lock(mu);
    return next_id++;
  }

  // Journals the call; answers the injected failure, if one is due.
  std::optional<GpuError> record(GpuEvent event) {
    std::scoped_lock lock(mu);
    std::optional<GpuError> failure;
    auto it = failures.find(event.call);
    if (it != failures.end()) {
      failure = it->second.error;
      // With remaining at 2, the first call brings it to 1, the second to 0 and drops the entry,
      // and the third succeeds. A negative count is left alone, so it lasts until cleared or
      // replaced.
      if (it->second.remaining > 0 && --it->second.remaining == 0) failures.erase(it);
    }
    // Marks injected failures only. Calls refused later for their arguments are already in the
    // journal with failed == false.
    event.failed = failure.has_value();
    events.push_back(event);
    return failure;
  }
};

namespace {

const char* const kBadSize = "the size is 0 or larger than the device allows";
const char* const kTooFewBytes = "the data is shorter than the texture";
const char* const kTooMuchData = "more data than the buffer holds";
const char* const kNoInput = "the vertex shader has no input named ";

GpuError invalid(const char* what) { return {kGpuInvalidArgCode, what}; }

class SimTexture final : public GpuTexture {
 public:
  SimTexture(std::shared_ptr<SimState> s, std::uint64_t id, TextureDesc d) : s_(std::move(s)), id_(id), desc_(d) {
    std::scoped_lock lock(s_->mu);
    ++s_->live_textures;
  }
  ~SimTexture() override {
    std::scoped_lock lock(s_->mu);
    --s_->live_textures;
  }
  const TextureDesc& desc() const override { return desc_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<SimState> s_;
  std::uint64_t id_;
  TextureDesc desc_;
};

// Listed in live_buffers by id with its binding and width, so that sizes can be reported per
// binding. The bytes written to it are not kept.
class SimBuffer final : public GpuBuffer {
 public:
  SimBuffer(std::shared_ptr<SimState> s, std::uint64_t id, BufferBinding b, std::uint64_t bytes)
      : s_(std::move(s)), id_(id), binding_(b), bytes_(bytes) {
    std::scoped_lock lock(s_->mu);
    s_->live_buffers[id_] = {b, bytes};
  }
  ~SimBuffer() override {
    std::scoped_lock lock(s_->mu);
    s_->live_buffers.erase(id_);
  }
  BufferBinding binding() const override { return binding_; }
  std::uint64_t byte_width() const override { return bytes_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<SimState> s_;
  std::uint64_t id_;
  BufferBinding binding_;
  std::uint64_t bytes_;
};

class SimProgram final : public GpuProgram {
 public:
  SimProgram(std::uint64_t id, std::string vertex) : id_(id), vertex_(std::move(vertex)) {}
  std::uint64_t id() const { return id_; }
  // An input exists when the vertex source names it.
  bool has_input(std::string_view name) const { return vertex_.find(name) != std::string::npos; }

 private:
  std::uint64_t id_;
  std::string vertex_;
};

// Stands for an input layout or a sampler, which need nothing here but an id.
class SimObject final : public GpuInputLayout, public GpuSampler {
 public:
  explicit SimObject(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

// A back buffer, and a view of one: the same size.
class SimSurface final : public GpuBackBuffer, public GpuRenderTargetView {
 public:
  SimSurface(std::uint64_t id, std::uint32_t w, std::uint32_t h) : id_(id), w_(w), h_(h) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
  std::uint32_t w_, h_;
};

class SimSwapChain final : public GpuSwapChain {
 public:
  SimSwapChain(std::shared_ptr<SimState> s, int device, std::uint64_t id, std::uint32_t w, std::uint32_t h)
      : s_(std::move(s)), device_(device), id_(id), w_(w), h_(h) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  Result<std::shared_ptr<GpuBackBuffer>, GpuError> back_buffer() override {
    // Each call makes a new surface with its own id and the size of that moment; a later resize
    // leaves surfaces already handed out as they were.
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::BackBuffer, .device = device_, .object = id})) return err(*f);
    return std::shared_ptr<GpuBackBuffer>(std::make_shared<SimSurface>(id, w_, h_));
  }
  Result<void, GpuError> present() override {
    if (auto f = s_->record({.call = GpuCall::Present, .device = device_, .object = id_})) return err(*f);
    return {};
  }
  Result<void, GpuError> resize_buffers(std::uint32_t width, std::uint32_t height) override {
    std::uint32_t max = 0;
    {
      // Copied in a scope of its own because record() below locks the same mutex.
      std::scoped_lock lock(s_->mu);
      max = s_->max_size;
    }
    // Width goes in the high 32 bits and height in the low ones: 800 x 600 is journalled as
    // 3435973837400. The widening cast must come before the shift, which would otherwise be by the
    // full width of the type.
    const std::uint64_t packed = (static_cast<std::uint64_t>(width) << 32) | height;
    if (auto f = s_->record({.call = GpuCall::ResizeBuffers, .device = device_, .object = id_, .value = packed})) {
      return err(*f);
    }
    // Checked after journalling, so refused sizes show up in the events too. The old size stays in
    // force when the resize fails.
    if (width == 0 || height == 0 || width > max || height > max) return err(invalid(kBadSize));
    w_ = width;
    h_ = height;
    return {};
  }

 private:
  std::shared_ptr<SimState> s_;
  int device_;
  std::uint64_t id_;
  std::uint32_t w_, h_;
};

// The pointer passes through void*, so no base adjustment is made: T must have the interface as
// its only base, at the start of the object. SimSurface and SimObject have two bases each, which
// is why their callers cast from the typed pointer instead. Null gives id 0.
template <class T>
std::uint64_t id_of(const void* p) {
  return p != nullptr ? static_cast<const T*>(p)->id() : 0;
}

class SimDevice final : public GpuDevice {
 public:
  SimDevice(std::shared_ptr<SimState> s, int device) : s_(std::move(s)), device_(device) {
    std::scoped_lock lock(s_->mu);
    ++s_->live_devices;
  }
  ~SimDevice() override {
    std::scoped_lock lock(s_->mu);
    --s_->live_devices;
  }

  // The loss is reported here alone; other calls on a lost device go on working unless a failure
  // is injected for them.
  std::optional<GpuError> removed_reason() override {
    std::scoped_lock lock(s_->mu);
    if (device_ < s_->lost_below) return s_->lost_reason;
    return std::nullopt;
  }
  std::uint32_t max_texture_size() const override {
    std::scoped_lock lock(s_->mu);
    return s_->max_size;
  }
  GpuCounters counters() const override { return counters_; }

  Result<std::unique_ptr<GpuSwapChain>, GpuError> create_swap_chain(NativeWindow, std::uint32_t width,
                                                                    std::uint32_t height) override {
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::CreateSwapChain, .device = device_, .object = id})) return err(*f);
    // max_texture_size() takes the lock itself, so none may be held here.
    if (width == 0 || height == 0 || width > max_texture_size() || height > max_texture_size()) {
      return err(invalid(kBadSize));
    }
    return std::unique_ptr<GpuSwapChain>(std::make_unique<SimSwapChain>(s_, device_, id, width, height));
  }

  Result<std::unique_ptr<GpuRenderTargetView>, GpuError> create_render_target_view(GpuBackBuffer& buffer) override {
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::CreateRenderTargetView, .device = device_, .object = id})) {
      return err(*f);
    }
    // The view copies the buffer's size and keeps no reference to it, so it does not hold the back
    // buffer alive.
    return std::unique_ptr<GpuRenderTargetView>(std::make_unique<SimSurface>(id, buffer.width(), buffer.height()));
  }

  Result<std::unique_ptr<GpuTexture>, GpuError> create_texture(const TextureDesc& desc,
                                                               std::span<const std::uint8_t> data,
                                                               std::size_t row_pitch) override {
    const std::uint64_t id = s_->new_id();
    const std::uint64_t packed = (static_cast<std::uint64_t>(desc.width) << 32) | desc.height;
    if (auto f = s_->record({.call = GpuCall::CreateTexture, .device = device_, .object = id, .value = packed})) {
      return err(*f);
    }
    const std::uint32_t max = max_texture_size();
    // Must come before the byte check, where height - 1 would wrap for a height of 0.
    if (desc.width == 0 || desc.height == 0 || desc.width > max || desc.height > max) return err(invalid(kBadSize));
    const std::size_t row_bytes = static_cast<std::size_t>(desc.width) * static_cast<std::size_t>(texel_bytes(desc.format));
    // The last row needs no padding. At 4 bytes a texel, a 4 x 3 texture has rows of 16 bytes;
    // with a pitch of 20 it needs 20 * 2 + 16 = 56 bytes, not 60. Empty data means a texture
    // without initial contents and skips the check.
    if (!data.empty() && (row_pitch < row_bytes || data.size() < row_pitch * (desc.height - 1) + row_bytes)) {
      return err(invalid(kTooFewBytes));
    }
    // Counts successes only, and never goes down when a texture is destroyed; live_textures()
    // gives the current number.
    ++counters_.textures_created;
    return std::unique_ptr<GpuTexture>(std::make_unique<SimTexture>(s_, id, desc));
  }

  void update_texture(GpuTexture& texture, const TexelBox& box, std::span<const std::uint8_t>,
                      std::size_t) override {
    // This call returns nothing, so an injected failure shows only as failed in the journal. The
    // same holds for the set calls, draw_indexed and clear. The box is recorded as given and the
    // texels are ignored.
    s_->record({.call = GpuCall::UpdateTexture, .device = device_, .object = id_of<SimTexture>(&texture), .box = box});
  }

  Result<std::unique_ptr<GpuBuffer>, GpuError> create_buffer(BufferBinding binding,
                                                             std::uint64_t byte_width) override {
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::CreateBuffer, .device = device_, .object = id, .value = byte_width})) {
      return err(*f);
    }
    // Only a width of 0 is refused; there is no upper limit.
    if (byte_width == 0) return err(invalid(kBadSize));
    ++counters_.buffers_created;
    return std::unique_ptr<GpuBuffer>(std::make_unique<SimBuffer>(s_, id, binding, byte_width));
  }

  Result<void, GpuError> write_buffer(GpuBuffer& buffer, std::span<const std::uint8_t> data) override {
    if (auto f = s_->record({.call = GpuCall::WriteBuffer,
                             .device = device_,
                             .object = id_of<SimBuffer>(&buffer),
                             .value = data.size()})) {
      return err(*f);
    }
    // A write shorter than the buffer is accepted. An oversized one is refused, but its full size
    // is already in the journal.
    if (data.size() > buffer.byte_width()) return err(invalid(kTooMuchData));
    return {};
  }

  Result<std::unique_ptr<GpuProgram>, GpuError> create_program(const ShaderSource& source) override {
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::CreateProgram, .device = device_, .object = id})) return err(*f);
    // The vertex text is copied because create_input_layout searches it later, when the caller's
    // source may be gone.
    return std::unique_ptr<GpuProgram>(std::make_unique<SimProgram>(id, std::string(source.vertex)));
  }

  Result<std::unique_ptr<GpuInputLayout>, GpuError> create_input_layout(GpuProgram& program,
                                                                        std::span<const VertexAttribute> attributes,
                                                                        std::uint32_t) override {
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::CreateInputLayout, .device = device_, .object = id})) return err(*f);
    // Stops at the first attribute the vertex source lacks and names it in the error. The stride
    // is not checked.
    for (const VertexAttribute& a : attributes) {
      if (!static_cast<SimProgram&>(program).has_input(a.name)) {
        return err(GpuError{kGpuInvalidArgCode, kNoInput + std::string(a.name)});
      }
    }
    return std::unique_ptr<GpuInputLayout>(std::make_unique<SimObject>(id));
  }

  Result<std::unique_ptr<GpuSampler>, GpuError> create_sampler() override {
    const std::uint64_t id = s_->new_id();
    if (auto f = s_->record({.call = GpuCall::CreateSampler, .device = device_, .object = id})) return err(*f);
    return std::unique_ptr<GpuSampler>(std::make_unique<SimObject>(id));
  }

  void set_render_target(GpuRenderTargetView* view) override {
    s_->record({.call = GpuCall::SetRenderTarget, .device = device_, .object = view != nullptr ? static_cast<SimSurface*>(view)->id() : 0});
  }
  void set_viewport(const Viewport& viewport) override {
    // Kept as well as journalled, so that draw_indexed can attach it; scissor, blend mode and the
    // texture in slot 0 are treated the same way.
    viewport_ = viewport;
    s_->record({.call = GpuCall::SetViewport, .device = device_, .viewport = viewport});
  }
  void set_scissor(const std::optional<PixelRect>& rect) override {
    scissor_ = rect;
    s_->record({.call = GpuCall::SetScissor, .device = device_, .scissor = rect});
  }
  void set_blend(BlendMode mode) override {
    blend_ = mode;
    s_->record({.call = GpuCall::SetBlend, .device = device_, .blend = mode});
  }
  void set_program(GpuProgram* program) override {
    s_->record({.call = GpuCall::SetProgram, .device = device_, .object = id_of<SimProgram>(program)});
  }
  void set_input_layout(GpuInputLayout* layout) override {
    s_->record({.call = GpuCall::SetInputLayout,
                .device = device_,
                .object = layout != nullptr ? static_cast<SimObject*>(layout)->id() : 0});
  }
  void set_constant_buffer(std::uint32_t slot, GpuBuffer* buffer) override {
    s_->record(
        {.call = GpuCall::SetConstantBuffer, .device = device_, .object = id_of<SimBuffer>(buffer), .value = slot});
  }
  void set_texture(std::uint32_t slot, GpuTexture* texture) override {
    const std::uint64_t id = id_of<SimTexture>(texture);
    // Draw events carry one texture, so other slots appear only in their own SetTexture events. A
    // null texture sets this back to 0.
    if (slot == 0) texture_ = id;
    s_->record({.call = GpuCall::SetTexture, .device = device_, .object = id, .value = slot});
  }
  void set_sampler(std::uint32_t slot, GpuSampler* sampler) override {
    s_->record({.call = GpuCall::SetSampler,
                .device = device_,
                .object = sampler != nullptr ? static_cast<SimObject*>(sampler)->id() : 0,
                .value = slot});
  }
  void set_vertex_buffer(GpuBuffer* buffer) override {
    s_->record({.call = GpuCall::SetVertexBuffer, .device = device_, .object = id_of<SimBuffer>(buffer)});
  }
  void set_index_buffer(GpuBuffer* buffer) override {
    s_->record({.call = GpuCall::SetIndexBuffer, .device = device_, .object = id_of<SimBuffer>(buffer)});
  }
  void draw_indexed(std::uint32_t index_count) override {
    // Takes a snapshot of the remembered state, so a test can judge a draw without replaying the
    // set calls before it. Nothing checks that a program or buffers are bound.
    s_->record({.call = GpuCall::DrawIndexed,
                .device = device_,
                .value = index_count,
                .scissor = scissor_,
                .viewport = viewport_,
                .texture = texture_,
                .blend = blend_});
  }
  void clear(GpuRenderTargetView& view, const std::array<float, 4>& rgba) override {
    s_->record({.call = GpuCall::Clear, .device = device_, .object = static_cast<SimSurface&>(view).id(), .colour = rgba});
  }
  // Nothing is ever pending, so there is nothing to wait for, and the call is not journalled.
  void finish() override {}

 private:
  std::shared_ptr<SimState> s_;
  int device_;
  GpuCounters counters_;
  Viewport viewport_;
  std::optional<PixelRect> scissor_;
  std::uint64_t texture_ = 0;
  BlendMode blend_ = BlendMode::Opaque;
};

}  // namespace

SimGpu::SimGpu() : state_(std::make_shared<SimState>()) {}
SimGpu::~SimGpu() = default;

void SimGpu::fail(GpuCall call, GpuError error, int times) {
  std::scoped_lock lock(state_->mu);
  // Replaces what was set for this call instead of adding to it: after a request for 2 failures, a
  // new one for 1 leaves 1, with the new error.
  state_->failures[call] = {std::move(error), times};
}

void SimGpu::fail_always(GpuCall call, GpuError error) { fail(call, std::move(error), -1); }

void SimGpu::clear_failures() {
  std::scoped_lock lock(state_->mu);
  state_->failures.clear();
}

void SimGpu::lose_devices(GpuError reason) {
  std::scoped_lock lock(state_->mu);
  // With devices 1 and 2 made, next_device is 3, so both count as lost while the next device,
  // number 3, works. This lets a test follow a recovery.
  state_->lost_below = state_->next_device;
  state_->lost_reason = std::move(reason);
}

void SimGpu::set_max_texture_size(std::uint32_t size) {
  std::scoped_lock lock(state_->mu);
  // Devices read the limit at each check, so existing ones obey the new value at once; textures
  // already made are untouched.
  state_->max_size = size;
}

std::vector<GpuEvent> SimGpu::events() const {
  std::scoped_lock lock(state_->mu);
  return state_->events;
}

void SimGpu::clear_events() {
  std::scoped_lock lock(state_->mu);
  // Clears the journal only: ids go on counting, and live objects and pending failures stay.
  state_->events.clear();
}

// Failed calls count too, since they are journalled like the others.
std::size_t SimGpu::count(GpuCall call) const {
  std::scoped_lock lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->events.begin(), state_->events.end(),
                                                [&](const GpuEvent& e) { return e.call == call; }));
}

std::size_t SimGpu::live_devices() const {
  std::scoped_lock lock(state_->mu);
  return state_->live_devices;
}

std::size_t SimGpu::live_textures() const {
  std::scoped_lock lock(state_->mu);
  return state_->live_textures;
}

std::size_t SimGpu::live_buffers() const {
  std::scoped_lock lock(state_->mu);
  return state_->live_buffers.size();
}

std::map<std::uint64_t, std::uint64_t> SimGpu::live_buffer_sizes(BufferBinding binding) const {
  std::scoped_lock lock(state_->mu);
  std::map<std::uint64_t, std::uint64_t> out;
  for (const auto& [id, b] : state_->live_buffers) {
    if (b.first == binding) out[id] = b.second;
  }
  return out;
}

Result<std::unique_ptr<GpuDevice>, GpuError> SimGpu::create_device(NativeWindow) {
  int device = 0;
  {
    std::scoped_lock lock(state_->mu);
    // The number is used up even if creation then fails, so device numbers can have gaps.
    device = state_->next_device++;
  }
  if (auto f = state_->record({.call = GpuCall::CreateDevice, .device = device})) return err(*f);
  return std::unique_ptr<GpuDevice>(std::make_unique<SimDevice>(state_, device));
}

}  // namespace kestrune::platform::sim
