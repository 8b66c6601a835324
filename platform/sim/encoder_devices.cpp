/*
 * Simulates a graphics system from adapter enumeration down to video-processor blits. A factory
 * hands out adapters and creates devices with their contexts, and these make textures, views and
 * video objects. A typical call locks the shared state, notes a line of text in the journal, and
 * then takes a scripted answer for its device and call, or does the plain thing if none is left.
 * The objects share ownership of the state and count themselves in it, so leaks show up in
 * live_objects.
 */
#include "platform/sim/encoder_devices.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>

#include <fmt/format.h>

namespace kestrune::platform::sim {

using namespace encoder;

// take, note and new_device expect the caller to hold mu and do not lock it themselves.
struct SimGraphicsState {
  struct Script {
    SimAnswer answer;
    // Uses left; SIZE_MAX means the answer does not run out.
    std::size_t times = 0;
  };

  mutable std::mutex mu;
  std::vector<SimAdapterSpec> adapters;
  std::map<std::pair<int, GraphicsCall>, std::deque<Script>> scripts;  // device 0: the system
  std::map<int, std::optional<std::uint32_t>> vendors;
  // Owns the test handles. Each is a separate allocation, so the raw pointers and references given
  // out stay valid as the vector grows, for as long as the state lives.
  std::vector<std::unique_ptr<SimDevice>> handles;
  // Devices made through the factory, in order; make_device does not add to it.
  std::vector<SimDevice*> created;
  GraphicsJournal journal;
  // Shared by devices and textures, so an id names one object across both. Starting at 1 keeps key
  // 0 free for the system's scripts.
  int next_id = 1;
  std::atomic<std::size_t> live{0};  // not under mu: objects are made while it is held

  // Uses up the front script of one device and call. With answer A queued for two uses and B for
  // one, four calls get A, A, B and nothing. A SIZE_MAX script stays in front, so whatever is
  // queued behind it is not reached.
  std::optional<SimAnswer> take(int device, GraphicsCall call) {
    auto it = scripts.find({device, call});
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Script& s = it->second.front();
    // Copied first, because pop_front would destroy what `s` refers to.
    SimAnswer a = s.answer;
    if (s.times != SIZE_MAX && --s.times == 0) it->second.pop_front();
    return a;
  }
  void note(std::string event) { journal.events.push_back(std::move(event)); }

  // Under the lock: a new device id and its test handle.
  SimDevice* new_device(std::optional<std::uint32_t> vendor) {
    auto handle = std::make_unique<SimDevice>();
    handle->id_ = next_id++;
    // A plain pointer is enough, as the state owns the handle; an owning one would form a cycle
    // and keep the state alive for good.
    handle->state_ = this;
    vendors[handle->id_] = vendor;
    handles.push_back(std::move(handle));
    return handles.back().get();
  }
  static int id_of(const SimDevice& d) { return d.id_; }
  // The handle's links are weak, so remembering a device for the test neither keeps it alive nor
  // distorts the live count.
  static void bind(SimDevice& d, const encoder::DevicePair& pair) {
    d.device_ = pair.device;
    d.context_ = pair.context;
  }
};

namespace {

using State = std::shared_ptr<SimGraphicsState>;

// Counts itself among the live objects.
class Counted {
 public:
  explicit Counted(State s) : state_(std::move(s)) { ++state_->live; }
  // Members are destroyed after this body, so state_ still keeps the counter alive even when this
  // is its last owner.
  virtual ~Counted() { --state_->live; }

 protected:
  State state_;
};

const char* format_name(TextureFormat f) { return f == TextureFormat::Nv12 ? "nv12" : "bgra"; }

class SimTexture final : public Texture, Counted {
 public:
  SimTexture(State s, int id, int device, const TextureDesc& d) : Counted(std::move(s)), id(id), device(device), d(d) {
    // NV12 takes a full-size luma plane plus half as much chroma: 1920x1080 needs 3,110,400 bytes,
    // against 8,294,400 at four bytes per pixel. Widening the width first keeps the product out of
    // 32-bit arithmetic.
    const std::size_t bytes = d.format == TextureFormat::Nv12 ? std::size_t{d.width} * d.height * 3 / 2
                                                              : std::size_t{d.width} * d.height * 4;
    memory.resize(bytes);
  }
  TextureDesc desc() const override { return d; }
  int id;
  int device;
  TextureDesc d;
  Bytes memory;
};

// Names a texture in the journal by id; a texture of another class, such as a wrapped image, has
// none and reads "image".
std::string name_of(const Texture& t) {
  if (auto* s = dynamic_cast<const SimTexture*>(&t)) return std::to_string(s->id);
  return "image";
}

class SimEnumerator final : public VideoProcessorEnumerator, Counted {
 public:
  using Counted::Counted;
};
class SimProcessor final : public VideoProcessor, Counted {
 public:
  using Counted::Counted;
};
class SimOutputView final : public VideoOutputView, Counted {
 public:
  using Counted::Counted;
};
class SimInputView final : public VideoInputView, Counted {
 public:
  SimInputView(State s, const Texture* t) : Counted(std::move(s)), texture(t) {}
  // Not owned: blt reads the texture through this pointer, so the texture must outlive the view.
  const Texture* texture;
};

// Success with a null object answers a default-constructed pointer.
template <class T>
using Made = Result<std::shared_ptr<T>, GraphicsError>;

class SimVideoDevice final : public VideoDevice, Counted {
 public:
  SimVideoDevice(State s, int device) : Counted(std::move(s)), device_(device) {}

  Made<VideoProcessorEnumerator> create_video_processor_enumerator(const VideoContentDesc& desc) override {
    std::scoped_lock lock(state_->mu);
    state_->journal.contents.push_back(desc);
    state_->note(fmt::format("create_enumerator dev={} {}x{} -> {}x{}", device_, desc.input_width, desc.input_height,
                             desc.output_width, desc.output_height));
    // The create calls share this pattern: no script makes a real object, a script with an error
    // fails, and one without an error succeeds with a null pointer.
    if (auto a = state_->take(device_, GraphicsCall::CreateEnumerator)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<VideoProcessorEnumerator>();
    }
    // Built while mu is held, which works because the constructor touches only the atomic counter
    // and does not lock.
    return std::shared_ptr<VideoProcessorEnumerator>(std::make_shared<SimEnumerator>(state_));
  }

  Made<VideoProcessor> create_video_processor(VideoProcessorEnumerator&, std::uint32_t index) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("create_processor dev={} index={}", device_, index));
    if (auto a = state_->take(device_, GraphicsCall::CreateProcessor)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<VideoProcessor>();
    }
    return std::shared_ptr<VideoProcessor>(std::make_shared<SimProcessor>(state_));
  }

  Made<VideoOutputView> create_output_view(Texture& texture, VideoProcessorEnumerator&) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("create_output_view dev={} tex={}", device_, name_of(texture)));
    if (auto a = state_->take(device_, GraphicsCall::CreateOutputView)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<VideoOutputView>();
    }
    return std::shared_ptr<VideoOutputView>(std::make_shared<SimOutputView>(state_));
  }

  Made<VideoInputView> create_input_view(Texture& texture, VideoProcessorEnumerator&) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("create_input_view dev={} tex={}", device_, name_of(texture)));
    state_->journal.input_views.push_back(&texture);
    if (auto a = state_->take(device_, GraphicsCall::CreateInputView)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<VideoInputView>();
    }
    return std::shared_ptr<VideoInputView>(std::make_shared<SimInputView>(state_, &texture));
  }

 private:
  int device_;
};

const char* rotation_name(VideoRotation r) {
  switch (r) {
    case VideoRotation::Identity: return "identity";
    case VideoRotation::Rotate90: return "90";
    case VideoRotation::Rotate180: return "180";
    case VideoRotation::Rotate270: return "270";
  }
  return "?";
}

class SimVideoContext final : public VideoContext, Counted {
 public:
  SimVideoContext(State s, int device) : Counted(std::move(s)), device_(device) {}

  void set_stream_rotation(VideoProcessor&, std::uint32_t stream, bool enable, VideoRotation rotation) override {
    std::scoped_lock lock(state_->mu);
    state_->journal.rotations.push_back(rotation);
    state_->note(fmt::format("rotation dev={} stream={} enable={} {}", device_, stream, enable, rotation_name(rotation)));
  }

  // Converts no pixels: the output's memory is unchanged, and only the journal shows which texture
  // was the input.
  Result<void, GraphicsError> blt(VideoProcessor&, VideoOutputView&, std::uint32_t output_frame,
                                  VideoInputView& input) override {
    std::scoped_lock lock(state_->mu);
    auto* view = dynamic_cast<SimInputView*>(&input);
    // A view of another class is recorded as a null input and printed as "?".
    const Texture* t = view ? view->texture : nullptr;
    state_->journal.blt_inputs.push_back(t);
    state_->note(fmt::format("blt dev={} frame={} tex={}", device_, output_frame, t ? name_of(*t) : "?"));
    // A script without an error counts as plain success here, but still uses up one of its turns.
    if (auto a = state_->take(device_, GraphicsCall::Blt); a && a->error) return err(*a->error);
    return {};
  }

 private:
  int device_;
};

class SimContextImpl final : public DeviceContext, Counted {
 public:
  SimContextImpl(State s, int device) : Counted(std::move(s)), device_(device) {}

  void copy_resource(Texture& destination, Texture& source) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("copy dev={} dst={} src={}", device_, name_of(destination), name_of(source)));
    auto* dst = dynamic_cast<SimTexture*>(&destination);
    if (!dst) return;
    if (auto* img = dynamic_cast<ImageTexture*>(&source)) {
      // Destination rows are packed while source rows are a stride apart. For a width of 2 and a
      // stride of 16, row 1 is read from byte 16 and written at byte 8.
      const std::size_t row = std::size_t{dst->d.width} * 4;
      for (std::uint32_t y = 0; y < std::min(dst->d.height, img->desc().height); ++y) {
        const std::size_t from = y * img->stride();
        // Stops before a row that would read past the image's pixels; the remaining rows keep
        // their old content.
        if (from + row > img->pixels().size()) break;
        std::memcpy(dst->memory.data() + y * row, img->pixels().data() + from, row);
      }
    } else if (auto* src = dynamic_cast<SimTexture*>(&source)) {
      // A raw byte copy up to the smaller size; format and dimensions are not compared.
      std::memcpy(dst->memory.data(), src->memory.data(), std::min(dst->memory.size(), src->memory.size()));
    }
  }

  Result<MappedTexture, GraphicsError> map_read(Texture& texture) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("map dev={} tex={}", device_, name_of(texture)));
    if (auto a = state_->take(device_, GraphicsCall::Map); a && a->error) return err(*a->error);
    auto* t = dynamic_cast<SimTexture*>(&texture);
    // Only a simulated texture created with CPU read access can be mapped; others get an
    // invalid-argument error.
    if (!t || !(t->d.cpu_access & kCpuAccessRead)) return err(graphics_error(kGraphicsInvalidArg));
    // Points straight into the texture's memory, so it is valid only while the texture lives.
    // Pitches assume four bytes per pixel: 4x2 gives a row pitch of 16 and a depth pitch of 32.
    return MappedTexture{t->memory.data(), t->d.width * 4, t->d.width * 4 * t->d.height};
  }

  void unmap(Texture& texture) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("unmap dev={} tex={}", device_, name_of(texture)));
  }

  void update_subresource(Texture& destination, const std::uint8_t* data, std::uint32_t row_pitch,
                          std::uint32_t depth_pitch) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("update dev={} dst={} pitch={} depth={}", device_, name_of(destination), row_pitch,
                             depth_pitch));
    auto* dst = dynamic_cast<SimTexture*>(&destination);
    if (!dst || !data) return;
    const std::size_t row = std::size_t{dst->d.width} * 4;
    for (std::uint32_t y = 0; y < dst->d.height; ++y) {
      // Source rows advance by the caller's pitch, destination rows by the packed width. A pitch
      // smaller than a row limits the copy, so bytes of the next source row are not taken for this
      // one.
      std::memcpy(dst->memory.data() + y * row, data + std::size_t{y} * row_pitch, std::min<std::size_t>(row, row_pitch));
    }
  }

  Result<std::shared_ptr<VideoContext>, GraphicsError> query_video_context() override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("query_video_context dev={}", device_));
    if (auto a = state_->take(device_, GraphicsCall::QueryVideoContext)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<VideoContext>();
    }
    return std::shared_ptr<VideoContext>(std::make_shared<SimVideoContext>(state_, device_));
  }

 private:
  int device_;
};

class SimDeviceImpl final : public Device, Counted {
 public:
  SimDeviceImpl(State s, int id) : Counted(std::move(s)), id_(id) {}

  std::optional<std::uint32_t> adapter_vendor() override {
    std::scoped_lock lock(state_->mu);
    return state_->vendors[id_];
  }

  Result<std::shared_ptr<Texture>, GraphicsError> create_texture(const TextureDesc& d) override {
    std::scoped_lock lock(state_->mu);
    state_->journal.textures.push_back(d);
    // Taken before the script is consulted, so a failed creation uses up a number too: if texture
    // 2 fails, the next one is 3.
    const int id = state_->next_id++;
    state_->note(fmt::format("create_texture dev={} {}x{} {} {} bind=0x{:X} cpu=0x{:X} -> {}", id_, d.width, d.height,
                             format_name(d.format), d.usage == TextureUsage::Staging ? "staging" : "default",
                             d.bind_flags, d.cpu_access, id));
    if (auto a = state_->take(id_, GraphicsCall::CreateTexture)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<Texture>();
    }
    return std::shared_ptr<Texture>(std::make_shared<SimTexture>(state_, id, id_, d));
  }

  Result<std::shared_ptr<VideoDevice>, GraphicsError> query_video_device() override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("query_video_device dev={}", id_));
    if (auto a = state_->take(id_, GraphicsCall::QueryVideoDevice)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<VideoDevice>();
    }
    return std::shared_ptr<VideoDevice>(std::make_shared<SimVideoDevice>(state_, id_));
  }

 private:
  int id_;
};

class SimAdapterImpl final : public Adapter, Counted {
 public:
  SimAdapterImpl(State s, std::size_t index) : Counted(std::move(s)), index_(index) {}

  Result<AdapterDesc, GraphicsError> desc() override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("adapter_desc {}", index_));
    // The adapter holds just an index, so it describes whatever set_adapters last put there; at()
    // throws if the list has become shorter.
    const SimAdapterSpec& spec = state_->adapters.at(index_);
    // The adapter's own error comes first and leaves queued AdapterDesc scripts unspent.
    if (spec.desc_error) return err(*spec.desc_error);
    if (auto a = state_->take(0, GraphicsCall::AdapterDesc); a && a->error) return err(*a->error);
    AdapterDesc d;
    // Cuts a long description one element short of the array, leaving the last element as
    // AdapterDesc initialises it.
    const std::size_t n = std::min(spec.description.size(), d.description.size() - 1);
    std::copy_n(spec.description.begin(), n, d.description.begin());
    d.vendor_id = spec.vendor_id;
    d.device_id = spec.device_id;
    d.flags = spec.flags;
    return d;
  }
  std::size_t index() const { return index_; }

 private:
  std::size_t index_;
};

class SimFactory final : public GraphicsFactory, Counted {
 public:
  using Counted::Counted;

  Result<std::shared_ptr<Adapter>, GraphicsError> enum_adapter(std::uint32_t index) override {
    std::scoped_lock lock(state_->mu);
    state_->note(fmt::format("enum_adapter {}", index));
    if (auto a = state_->take(0, GraphicsCall::EnumAdapter); a && a->error) return err(*a->error);
    // Not-found is how enumeration ends: with two adapters, indexes 0 and 1 succeed and 2 gets
    // this error.
    if (index >= state_->adapters.size()) return err(graphics_error(kGraphicsNotFound));
    return std::shared_ptr<Adapter>(std::make_shared<SimAdapterImpl>(state_, index));
  }

  Result<DevicePair, GraphicsError> create_device(Adapter& adapter, const CreateDeviceArgs& args) override {
    auto* a = dynamic_cast<SimAdapterImpl*>(&adapter);
    // An adapter of another class is refused before anything is journaled.
    if (!a) return err(graphics_error(kGraphicsInvalidArg));
    SimAdapterSpec spec;
    int id = 0;
    SimDevice* handle = nullptr;
    {
      std::scoped_lock lock(state_->mu);
      state_->journal.device_args.push_back(args);
      state_->note(fmt::format("create_device adapter={} flags=0x{:X}", a->index(), args.flags));
      // A copy, because the spec is read again below, after the lock is released, when
      // set_adapters could replace the list.
      spec = state_->adapters.at(a->index());
      if (spec.create_error) return err(*spec.create_error);
      if (auto s = state_->take(0, GraphicsCall::CreateDevice); s && s->error) return err(*s->error);
      handle = state_->new_device(spec.vendor_id);
      id = SimGraphicsState::id_of(*handle);
      // Filed under the new device's own id, so devices made from the same adapter use separate
      // scripts, which do not run out.
      for (const auto& [call, answer] : spec.device_script) state_->scripts[{id, call}].push_back({answer, SIZE_MAX});
    }
    DevicePair pair;
    // A missing device or context is not an error: the call succeeds with that half of the pair
    // null.
    if (!spec.null_device) pair.device = std::make_shared<SimDeviceImpl>(state_, id);
    if (!spec.null_context) pair.context = std::make_shared<SimContextImpl>(state_, id);
    std::scoped_lock lock(state_->mu);
    // The handle keeps only weak links, so the returned pair is what owns the device and the
    // context.
    SimGraphicsState::bind(*handle, pair);
    state_->created.push_back(handle);
    return pair;
  }
};

}  // namespace

std::size_t GraphicsJournal::count(std::string_view prefix) const {
  // rfind from position 0 tests for a prefix: "map" counts "map dev=1 tex=2" but not "unmap dev=1
  // tex=2". Ending a prefix with "dev=1 " and its space keeps device 10 out.
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

void SimDevice::script(GraphicsCall call, SimAnswer answer, std::size_t times) {
  std::scoped_lock lock(state_->mu);
  state_->scripts[{id_, call}].push_back({std::move(answer), times});
}

void SimDevice::set_vendor(std::optional<std::uint32_t> vendor) {
  std::scoped_lock lock(state_->mu);
  state_->vendors[id_] = vendor;
}

// Either half is null once its object has been released, or if it was not created.
DevicePair SimDevice::pair() const { return {device_.lock(), context_.lock()}; }

SimGraphics::SimGraphics() : state_(std::make_shared<SimGraphicsState>()) {}

void SimGraphics::set_adapters(std::vector<SimAdapterSpec> adapters) {
  std::scoped_lock lock(state_->mu);
  state_->adapters = std::move(adapters);
}

void SimGraphics::script(GraphicsCall call, SimAnswer answer, std::size_t times) {
  std::scoped_lock lock(state_->mu);
  state_->scripts[{0, call}].push_back({std::move(answer), times});
}

SimDevice& SimGraphics::make_device(std::optional<std::uint32_t> vendor) {
  SimDevice* handle = nullptr;
  {
    std::scoped_lock lock(state_->mu);
    handle = state_->new_device(vendor);
  }
  // Built between the two locked blocks, so the lock is taken again to attach the pair to its
  // handle.
  DevicePair pair{std::make_shared<SimDeviceImpl>(state_, handle->id()),
                  std::make_shared<SimContextImpl>(state_, handle->id())};
  {
    std::scoped_lock lock(state_->mu);
    SimGraphicsState::bind(*handle, pair);
  }
  // Keeps the pair alive for the test, so each device made here adds two to live_objects. Factory
  // devices live only as long as their callers hold them.
  made_.push_back(std::move(pair));
  return *handle;
}

SimDevice* SimGraphics::created_device(std::size_t n) {
  std::scoped_lock lock(state_->mu);
  return n < state_->created.size() ? state_->created[n] : nullptr;
}

GraphicsJournal SimGraphics::journal() const {
  std::scoped_lock lock(state_->mu);
  return state_->journal;
}

std::size_t SimGraphics::live_objects() const {
  // Needs no lock, as the counter is atomic and objects come and go outside mu as well.
  return state_->live.load();
}

Result<std::shared_ptr<GraphicsFactory>, GraphicsError> SimGraphics::create_factory() {
  {
    std::scoped_lock lock(state_->mu);
    state_->note("create_factory");
    // Key 0, since no device exists yet; a script without an error answers a null factory.
    if (auto a = state_->take(0, GraphicsCall::CreateFactory)) {
      if (a->error) return err(*a->error);
      return std::shared_ptr<GraphicsFactory>();
    }
  }
  return std::shared_ptr<GraphicsFactory>(std::make_shared<SimFactory>(state_));
}

}  // namespace kestrune::platform::sim
