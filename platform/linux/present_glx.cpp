// The GPU through OpenGL 3.3 core on GLX: one context per device, on its own
// X connection, current on the window it draws into. Every entry makes its
// context current first, so several devices can share a thread.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.hpp"
#include "platform/present.hpp"

namespace kestrune::platform {
namespace {

// Used twice: make_context asks for this version, and create_device then compares what the driver
// actually gave. A higher version passes the check, since 4.6 or 3.3 is accepted and 3.2 is
// refused.
constexpr int kGlMajor = 3;
constexpr int kGlMinor = 3;
// Bounds both the number of attributes in a layout and their shader locations. draw_indexed keeps
// one bit per location and walks bits 0 to 7 to disable stale ones, so a location of 8 or more
// would never be switched off.
constexpr int kMaxVertexAttributes = 8;

const char* const kNoGlx = "the X server offers no GLX 1.3 or later";
const char* const kNoCoreContext = "the X server cannot create OpenGL core contexts";
const char* const kNotAWindow = "the window handle does not name a window";
const char* const kNoConfig = "no double-buffered OpenGL configuration matches the window's visual";
const char* const kContextFailed = "the OpenGL context could not be created";
const char* const kOldGl = "the OpenGL context is older than 3.3";
const char* const kMakeCurrentFailed = "the OpenGL context cannot draw into the window";
const char* const kBadSize = "the size is 0 or larger than the device allows";
const char* const kTooFewBytes = "the data is shorter than the texture";
const char* const kCompileFailed = "shader compilation failed";
const char* const kLinkFailed = "shader program link failed";
const char* const kNoInput = "the vertex shader has no input named ";
const char* const kOutOfMemory = "out of GPU memory";
const char* const kMapFailed = "the buffer could not be mapped";
const char* const kTooMuchData = "more data than the buffer holds";
const char* const kGuiltyReset = "the OpenGL context was reset by its own commands";
const char* const kOtherReset = "the OpenGL context was reset";
const char* const kLinkBroken = "the connection to the X server was lost";

GpuError gpu_error(std::uint32_t code, std::string message) { return {code, std::move(message)}; }

// Matches whole words in a space-separated list. A plain substring search would find
// "GLX_ARB_create_context" inside "GLX_ARB_create_context_profile" and report the shorter
// extension when just the longer one is listed. A null list counts as empty.
bool has_extension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const std::size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    // The test for the start of the list comes first, so p[-1] is never read before the string
    // begins.
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[n] == ' ' || p[n] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

template <class F>
F glx_function(const char* name) {
  // GLX may return a non-null pointer even for a function the driver lacks, so a null test proves
  // little. Callers look for the extension in the server's list before they ask for its function.
  return reinterpret_cast<F>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

// The X connection and context that a device and its objects share; they
// go with the last of them.
struct GlContext {
  // Declared first and released after the destructor body has run, so the X and GLX objects below
  // are destroyed while their connection is still open.
  std::unique_ptr<x11::Connection> connection;
  ::Display* display = nullptr;
  GLXContext context = nullptr;
  GLXFBConfig config = nullptr;
  // The visual of the window the device was created for. The configuration was chosen to match it,
  // so create_swap_chain refuses windows of another visual.
  VisualID visual = 0;
  ::Window drawable = 0;
  // A window of the same visual that is never shown, bound for a moment
  // so the driver measures the real drawable afresh.
  ::Window spare = 0;
  ::Colormap spare_colormap = 0;
  bool robust = false;
  bool swap_ext = false;
  bool swap_mesa = false;

  GlContext() = default;
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;
  // Also runs when create_device gives up halfway, so each handle is tested before it is freed. A
  // null display means the connection never opened and there is nothing to undo.
  ~GlContext() {
    if (display == nullptr) return;
    if (context != nullptr) {
      // GLX puts off destroying a context that is still current. Releasing it first lets the
      // destroy take effect here, before the connection closes.
      if (glXGetCurrentContext() == context) glXMakeCurrent(display, None, nullptr);
      glXDestroyContext(display, context);
    }
    if (spare != 0) XDestroyWindow(display, spare);
    if (spare_colormap != 0) XFreeColormap(display, spare_colormap);
    XSync(display, False);
  }

  // Binds the context to whatever `drawable` names, so callers that change windows set that field
  // first. The early return spares the cost of a rebind when this thread already has the right
  // pair. Both halves are compared, because the same context may still be bound to the previous
  // window.
  bool make_current() {
    if (glXGetCurrentContext() == context && glXGetCurrentDrawable() == drawable) return true;
    return glXMakeCurrent(display, drawable, context) == True;
  }

  // Some drivers (Mesa's software one among them) measure a window again
  // only after a swap or when another drawable was bound in between; a
  // frame drawn after a resize but before the next swap would otherwise
  // keep the old size.
  void remeasure() {
    // Binding the spare window makes the following make_current see a different drawable and
    // really bind again. With no spare the pair is usually unchanged, and make_current returns
    // without doing anything.
    if (spare != 0 && glXMakeCurrent(display, spare, context) != True) return;
    (void)make_current();
  }
};

GpuError gl_failure(GLenum e, const char* what) {
  if (e == GL_OUT_OF_MEMORY) return gpu_error(kGpuOutOfMemoryCode, kOutOfMemory);
  return gpu_error(kGpuFailCode, what);
}

// Clears errors of earlier calls so the next check sees only its own.
void drain_gl_errors() {
  // The count is capped because a lost context can go on reporting an error on each call, and an
  // open-ended loop would then never finish.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

struct FormatInfo {
  GLint internal;
  GLenum format;
  GLenum type;
};

// Gives the sized storage format along with the client format and type that describe the caller's
// bytes. The 16-bit formats are read as native-endian unsigned shorts. A value outside the
// enumerators falls through to the RGBA8 entry at the end.
FormatInfo format_info(TextureFormat f) {
  switch (f) {
    case TextureFormat::Rgba8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case TextureFormat::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case TextureFormat::Rg8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case TextureFormat::R16: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case TextureFormat::Rg16: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
  }
  return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

// The same mapping serves create_buffer and write_buffer, so a buffer is always filled through the
// target it was created on.
GLenum buffer_target(BufferBinding b) {
  switch (b) {
    case BufferBinding::Vertex: return GL_ARRAY_BUFFER;
    case BufferBinding::Index: return GL_ELEMENT_ARRAY_BUFFER;
    case BufferBinding::Constant: return GL_UNIFORM_BUFFER;
  }
  return GL_ARRAY_BUFFER;
}

// Rows of `height` texels of `row_bytes` each, `pitch` apart, into the box
// at (x, y) of the bound texture.
void upload_rows(const FormatInfo& fi, int texel, GLint x, GLint y, GLsizei width, GLsizei height,
                 const std::uint8_t* data, std::size_t pitch) {
  // OpenGL's default alignment of 4 would round row starts up: R8 rows 3 bytes apart would be read
  // as if they were 4 apart, shearing the image.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // OpenGL takes the row distance in texels, not bytes. A pitch of 1024 with 4-byte texels becomes
  // a row length of 256 and one call uploads the whole box. A pitch of 1022 is no whole number of
  // texels, so the rows go up one at a time.
  if (pitch % static_cast<std::size_t>(texel) == 0) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pitch / static_cast<std::size_t>(texel)));
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, fi.format, fi.type, data);
  } else {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (GLsizei row = 0; row < height; ++row) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, x, y + row, width, 1, fi.format, fi.type,
                      data + static_cast<std::size_t>(row) * pitch);
    }
  }
  // Row length is context state. Left set, it would apply to the next upload whatever its width; 0
  // means rows are as long as the upload is wide.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

class GlTexture final : public GpuTexture {
 public:
  GlTexture(std::shared_ptr<GlContext> ctx, GLuint id, TextureDesc desc) : ctx_(std::move(ctx)), id_(id), desc_(desc) {}
  // Texture names belong to one context, so it must be current for the delete to reach the right
  // object. If it cannot be made current the name is left alone and goes with the context, which
  // shares its objects with no other.
  ~GlTexture() override {
    if (ctx_->make_current()) glDeleteTextures(1, &id_);
  }
  const TextureDesc& desc() const override { return desc_; }
  GLuint id() const { return id_; }

 private:
  std::shared_ptr<GlContext> ctx_;
  GLuint id_;
  TextureDesc desc_;
};

class GlBuffer final : public GpuBuffer {
 public:
  GlBuffer(std::shared_ptr<GlContext> ctx, GLuint id, BufferBinding binding, std::uint64_t bytes)
      : ctx_(std::move(ctx)), id_(id), binding_(binding), bytes_(bytes) {}
  ~GlBuffer() override {
    if (ctx_->make_current()) glDeleteBuffers(1, &id_);
  }
  BufferBinding binding() const override { return binding_; }
  std::uint64_t byte_width() const override { return bytes_; }
  GLuint id() const { return id_; }

 private:
  std::shared_ptr<GlContext> ctx_;
  GLuint id_;
  BufferBinding binding_;
  std::uint64_t bytes_;
};

class GlProgram final : public GpuProgram {
 public:
  GlProgram(std::shared_ptr<GlContext> ctx, GLuint id) : ctx_(std::move(ctx)), id_(id) {}
  ~GlProgram() override {
    if (ctx_->make_current()) glDeleteProgram(id_);
  }
  GLuint id() const { return id_; }

 private:
  std::shared_ptr<GlContext> ctx_;
  GLuint id_;
};

// One vertex input in the form glVertexAttribPointer takes it. `offset` is in bytes from the start
// of a vertex; `normalized` maps bytes 0 to 255 onto 0.0 to 1.0.
struct GlAttribute {
  GLuint location;
  GLint components;
  GLenum type;
  GLboolean normalized;
  std::uint32_t offset;
};

// Plain data with no OpenGL object behind it, so unlike its neighbours it needs no context to be
// destroyed. The locations come from the program given to create_input_layout and fit another
// program only if its inputs sit at the same locations.
class GlInputLayout final : public GpuInputLayout {
 public:
  GlInputLayout(std::vector<GlAttribute> attributes, std::uint32_t stride)
      : attributes_(std::move(attributes)), stride_(stride) {}
  const std::vector<GlAttribute>& attributes() const { return attributes_; }
  std::uint32_t stride() const { return stride_; }

 private:
  std::vector<GlAttribute> attributes_;
  std::uint32_t stride_;
};

class GlSampler final : public GpuSampler {
 public:
  GlSampler(std::shared_ptr<GlContext> ctx, GLuint id) : ctx_(std::move(ctx)), id_(id) {}
  ~GlSampler() override {
    if (ctx_->make_current()) glDeleteSamplers(1, &id_);
  }
  GLuint id() const { return id_; }

 private:
  std::shared_ptr<GlContext> ctx_;
  GLuint id_;
};

// The window's back buffer is the default framebuffer; a view only carries
// its size, which flips top-left rectangles into OpenGL's bottom-left ones.
class GlSurface final : public GpuBackBuffer, public GpuRenderTargetView {
 public:
  GlSurface(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

 private:
  std::uint32_t w_, h_;
};

class GlSwapChain final : public GpuSwapChain {
 public:
  GlSwapChain(std::shared_ptr<GlContext> ctx, ::Window window, std::uint32_t w, std::uint32_t h, std::uint32_t max)
      : ctx_(std::move(ctx)), window_(window), w_(w), h_(h), max_(max) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  // Each call makes a new surface holding the size of that moment. One fetched before
  // resize_buffers keeps the old height, which would put the flipped viewport and scissor in the
  // wrong place, so callers fetch the buffer and its view again after a resize.
  Result<std::shared_ptr<GpuBackBuffer>, GpuError> back_buffer() override {
    return std::shared_ptr<GpuBackBuffer>(std::make_shared<GlSurface>(w_, h_));
  }
  Result<void, GpuError> present() override {
    // The context is shared with the device, and creating or presenting another swap chain may
    // have pointed it at a different window.
    ctx_->drawable = window_;
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    glXSwapBuffers(ctx_->display, window_);
    // Sends what is still queued on this connection, so that the request does not sit in Xlib's
    // buffer until some later call.
    XFlush(ctx_->display);
    return {};
  }
  // The drawable follows the window's own size; the buffers' size is what
  // drawing takes as the target's size.
  Result<void, GpuError> resize_buffers(std::uint32_t width, std::uint32_t height) override {
    // Checked before anything is stored, so a refused size leaves the chain as it was.
    if (width == 0 || height == 0 || width > max_ || height > max_) return err(gpu_error(kGpuInvalidArgCode, kBadSize));
    w_ = width;
    h_ = height;
    ctx_->drawable = window_;
    ctx_->remeasure();
    return {};
  }

 private:
  std::shared_ptr<GlContext> ctx_;
  ::Window window_;
  std::uint32_t w_, h_;
  std::uint32_t max_;
};

class GlDevice final : public GpuDevice {
 public:
  GlDevice(std::shared_ptr<GlContext> ctx, GLuint vao, std::uint32_t max_size)
      : ctx_(std::move(ctx)), vao_(vao), max_size_(max_size) {}
  ~GlDevice() override {
    if (ctx_->make_current()) glDeleteVertexArrays(1, &vao_);
  }

  // Returns nothing while no loss is known, and repeats the first loss found ever after. Nothing
  // is also the answer when the context cannot be made current, so it does not prove that the
  // device works.
  std::optional<GpuError> removed_reason() override {
    if (lost_) return lost_;
    // The link is tested before make_current, so no GLX call is tried over a connection already
    // known to be dead.
    if (ctx_->connection->broken()) {
      lost_ = gpu_error(kGpuDeviceRemovedCode, kLinkBroken);
      return lost_;
    }
    // Without a robust context there is no reset status to ask for, and a broken connection is
    // then the one loss this method can report.
    if (!ctx_->robust || !ctx_->make_current()) return std::nullopt;
    const GLenum status = glGetGraphicsResetStatusARB();
    if (status == GL_NO_ERROR) return std::nullopt;
    // A reset context stays unusable even once the status reads clear again.
    lost_ = status == GL_GUILTY_CONTEXT_RESET_ARB ? gpu_error(kGpuDeviceResetCode, kGuiltyReset)
                                                   : gpu_error(kGpuDeviceRemovedCode, kOtherReset);
    return lost_;
  }

  std::uint32_t max_texture_size() const override { return max_size_; }
  GpuCounters counters() const override { return counters_; }

  // Checks the window, moves the shared context onto it, then sets the swap interval and the draw
  // buffer. The device has one current drawable, so the newest chain's window becomes the one
  // drawn into until another chain presents or resizes.
  Result<std::unique_ptr<GpuSwapChain>, GpuError> create_swap_chain(NativeWindow window, std::uint32_t width,
                                                                    std::uint32_t height) override {
    if (width == 0 || height == 0 || width > max_size_ || height > max_size_) {
      return err(gpu_error(kGpuInvalidArgCode, kBadSize));
    }
    const auto xw = static_cast<::Window>(window);
    XWindowAttributes attrs{};
    {
      // A stale window handle makes the server send an error, and Xlib's default handler would end
      // the process. The trap turns it into an ordinary failure, and its scope ends before any
      // other request is made.
      x11::ErrorTrap trap(*ctx_->connection);
      const Status got = XGetWindowAttributes(ctx_->display, xw, &attrs);
      if (trap.sync() || got == 0) return err(gpu_error(kGpuInvalidArgCode, kNotAWindow));
    }
    if (XVisualIDFromVisual(attrs.visual) != ctx_->visual) return err(gpu_error(kGpuUnsupportedCode, kNoConfig));
    // Kept so a failed bind can put the field back; otherwise each later make_current would try to
    // bind the bad window.
    const ::Window before = ctx_->drawable;
    ctx_->drawable = xw;
    {
      x11::ErrorTrap trap(*ctx_->connection);
      if (!ctx_->make_current() || trap.sync()) {
        ctx_->drawable = before;
        return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
      }
    }
    // Interval 0 lets a swap go ahead without waiting for the vertical retrace. The EXT call names
    // the window, while the MESA one acts on the current context, so both come after make_current.
    // With neither extension the driver's default stands.
    if (ctx_->swap_ext) {
      glx_function<PFNGLXSWAPINTERVALEXTPROC>("glXSwapIntervalEXT")(ctx_->display, xw, 0);
    } else if (ctx_->swap_mesa) {
      glx_function<PFNGLXSWAPINTERVALMESAPROC>("glXSwapIntervalMESA")(0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDrawBuffer(GL_BACK);
    return std::unique_ptr<GpuSwapChain>(std::make_unique<GlSwapChain>(ctx_, xw, width, height, max_size_));
  }

  Result<std::unique_ptr<GpuRenderTargetView>, GpuError> create_render_target_view(GpuBackBuffer& buffer) override {
    return std::unique_ptr<GpuRenderTargetView>(
        std::make_unique<GlSurface>(buffer.width(), buffer.height()));
  }

  // Allocates the storage first and fills it in a second step, so the texture may be created
  // without data. Empty `data` leaves the texels undefined until update_texture writes them.
  Result<std::unique_ptr<GpuTexture>, GpuError> create_texture(const TextureDesc& desc,
                                                               std::span<const std::uint8_t> data,
                                                               std::size_t row_pitch) override {
    if (desc.width == 0 || desc.height == 0 || desc.width > max_size_ || desc.height > max_size_) {
      return err(gpu_error(kGpuInvalidArgCode, kBadSize));
    }
    const int texel = texel_bytes(desc.format);
    const std::size_t row_bytes = static_cast<std::size_t>(desc.width) * static_cast<std::size_t>(texel);
    if (!data.empty()) {
      // The last row need not be padded to the full pitch. For a 3 by 2 RGBA8 texture with a pitch
      // of 16, a row holds 12 bytes and 16 * 1 + 12 = 28 bytes are enough, not 32. The height is
      // at least 1 here, so the subtraction cannot wrap.
      if (row_pitch < row_bytes || data.size() < row_pitch * (desc.height - 1) + row_bytes) {
        return err(gpu_error(kGpuInvalidArgCode, kTooFewBytes));
      }
    }
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    // Without this an error left over from an earlier call would be read below and blamed on this
    // texture, which would then be deleted.
    drain_gl_errors();
    const FormatInfo fi = format_info(desc.format);
    GLuint id = 0;
    glGenTextures(1, &id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // There is just level 0. Limiting the range to it keeps the texture complete even under a
    // mipmapping filter, which is OpenGL's default for textures.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, fi.internal, static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height),
                 0, fi.format, fi.type, nullptr);
    if (!data.empty()) {
      upload_rows(fi, texel, 0, 0, static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height), data.data(),
                  row_pitch);
    }
    const GLenum e = glGetError();
    // Creation borrowed unit 0, so the texture that set_texture put there is bound again. Without
    // it the next draw would sample the new texture.
    glBindTexture(GL_TEXTURE_2D, bound_texture_[0]);
    if (e != GL_NO_ERROR) {
      glDeleteTextures(1, &id);
      return err(gl_failure(e, "the texture could not be created"));
    }
    ++counters_.textures_created;
    return std::unique_ptr<GpuTexture>(std::make_unique<GlTexture>(ctx_, id, desc));
  }

  // Returns no error: an empty box, one reaching outside the texture, or too little data leaves
  // the texture untouched. The box's right and bottom are exclusive, so left 2 and right 5 cover 3
  // columns.
  void update_texture(GpuTexture& texture, const TexelBox& box, std::span<const std::uint8_t> data,
                      std::size_t row_pitch) override {
    auto& t = static_cast<GlTexture&>(texture);
    const TextureDesc& d = t.desc();
    if (box.left >= box.right || box.top >= box.bottom || box.right > d.width || box.bottom > d.height) return;
    const int texel = texel_bytes(d.format);
    const std::size_t w = box.right - box.left;
    const std::size_t h = box.bottom - box.top;
    if (row_pitch < w * static_cast<std::size_t>(texel) ||
        data.size() < row_pitch * (h - 1) + w * static_cast<std::size_t>(texel)) {
      return;
    }
    if (!ctx_->make_current()) return;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, t.id());
    upload_rows(format_info(d.format), texel, static_cast<GLint>(box.left), static_cast<GLint>(box.top),
                static_cast<GLsizei>(w), static_cast<GLsizei>(h), data.data(), row_pitch);
    glBindTexture(GL_TEXTURE_2D, bound_texture_[0]);
  }

  Result<std::unique_ptr<GpuBuffer>, GpuError> create_buffer(BufferBinding binding,
                                                             std::uint64_t byte_width) override {
    // OpenGL takes the size as a signed number; a larger value would turn negative in the cast.
    if (byte_width == 0 || byte_width > static_cast<std::uint64_t>(std::numeric_limits<GLsizeiptr>::max())) {
      return err(gpu_error(kGpuInvalidArgCode, kBadSize));
    }
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    drain_gl_errors();
    GLuint id = 0;
    glGenBuffers(1, &id);
    const GLenum target = buffer_target(binding);
    // This disturbs the vertex, index or general uniform binding, which does no harm: draw_indexed
    // binds its two buffers anew each time, and the uniform slots of set_constant_buffer are
    // separate from the general binding.
    glBindBuffer(target, id);
    glBufferData(target, static_cast<GLsizeiptr>(byte_width), nullptr, GL_STREAM_DRAW);
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR) {
      glDeleteBuffers(1, &id);
      return err(gl_failure(e, "the buffer could not be created"));
    }
    ++counters_.buffers_created;
    return std::unique_ptr<GpuBuffer>(std::make_unique<GlBuffer>(ctx_, id, binding, byte_width));
  }

  // Replaces the contents from byte 0. The whole buffer is invalidated, so after writing 100 bytes
  // into a 256-byte buffer the other 156 are undefined and not what they were. Empty data returns
  // early and keeps the old contents.
  Result<void, GpuError> write_buffer(GpuBuffer& buffer, std::span<const std::uint8_t> data) override {
    auto& b = static_cast<GlBuffer&>(buffer);
    if (data.size() > b.byte_width()) return err(gpu_error(kGpuInvalidArgCode, kTooMuchData));
    if (data.empty()) return {};
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    const GLenum target = buffer_target(b.binding());
    glBindBuffer(target, b.id());
    // Invalidating lets the driver hand out fresh memory instead of waiting for earlier draws that
    // still read the old contents.
    void* p = glMapBufferRange(target, 0, static_cast<GLsizeiptr>(b.byte_width()),
                               GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    if (p == nullptr) return err(gpu_error(kGpuFailCode, kMapFailed));
    std::memcpy(p, data.data(), data.size());
    glUnmapBuffer(target);
    return {};
  }

  // Compiles both stages, links them, then ties names to slots by position: the entry at index i
  // of constant_blocks or textures answers to slot i of set_constant_buffer, or of set_texture and
  // set_sampler. Reordering those lists therefore changes which slot feeds which name.
  Result<std::unique_ptr<GpuProgram>, GpuError> create_program(const ShaderSource& source) override {
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    auto compile = [](GLenum kind, std::string_view text) -> GLuint {
      const GLuint s = glCreateShader(kind);
      const GLchar* p = text.data();
      const auto n = static_cast<GLint>(text.size());
      // The length is passed along because a string_view need not end in a zero byte.
      glShaderSource(s, 1, &p, &n);
      glCompileShader(s);
      GLint ok = GL_FALSE;
      glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
      if (ok != GL_TRUE) {
        glDeleteShader(s);
        return 0;
      }
      return s;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, source.vertex);
    if (vs == 0) return err(gpu_error(kGpuFailCode, kCompileFailed));
    const GLuint fs = compile(GL_FRAGMENT_SHADER, source.fragment);
    if (fs == 0) {
      glDeleteShader(vs);
      return err(gpu_error(kGpuFailCode, kCompileFailed));
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // Both shaders are still attached, so this just marks them; OpenGL frees them when the program
    // goes. Doing it before the link check covers the failure path too.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
      glDeleteProgram(program);
      return err(gpu_error(kGpuFailCode, kLinkFailed));
    }
    for (std::size_t i = 0; i < source.constant_blocks.size(); ++i) {
      const std::string name(source.constant_blocks[i]);
      const GLuint index = glGetUniformBlockIndex(program, name.c_str());
      // A block the shader does not have, or that the compiler dropped as unused, has no index and
      // is skipped without an error. The samplers below are treated the same way.
      if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, static_cast<GLuint>(i));
    }
    // glUniform1i writes to the program in use, so the new one is made current for the loop and
    // the caller's program is put back afterwards.
    glUseProgram(program);
    for (std::size_t i = 0; i < source.textures.size(); ++i) {
      const std::string name(source.textures[i]);
      const GLint loc = glGetUniformLocation(program, name.c_str());
      if (loc >= 0) glUniform1i(loc, static_cast<GLint>(i));
    }
    glUseProgram(bound_program_);
    return std::unique_ptr<GpuProgram>(std::make_unique<GlProgram>(ctx_, program));
  }

  Result<std::unique_ptr<GpuInputLayout>, GpuError> create_input_layout(GpuProgram& program,
                                                                        std::span<const VertexAttribute> attributes,
                                                                        std::uint32_t stride) override {
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    if (attributes.size() > static_cast<std::size_t>(kMaxVertexAttributes)) {
      return err(gpu_error(kGpuInvalidArgCode, "too many vertex attributes"));
    }
    std::vector<GlAttribute> out;
    for (const VertexAttribute& a : attributes) {
      const std::string name(a.name);
      const GLint loc = glGetAttribLocation(static_cast<GlProgram&>(program).id(), name.c_str());
      // An input that is declared but unused may be dropped by the compiler and has no location
      // then, so naming it in the layout fails here as well.
      if (loc < 0 || loc >= kMaxVertexAttributes) return err(gpu_error(kGpuInvalidArgCode, kNoInput + name));
      if (a.format == AttributeFormat::Float2) {
        out.push_back({static_cast<GLuint>(loc), 2, GL_FLOAT, GL_FALSE, a.offset});
      } else {
        // The other format is four unsigned bytes scaled to 0.0 to 1.0, so a byte of 255 reaches
        // the shader as 1.0 and 51 as 0.2.
        out.push_back({static_cast<GLuint>(loc), 4, GL_UNSIGNED_BYTE, GL_TRUE, a.offset});
      }
    }
    return std::unique_ptr<GpuInputLayout>(std::make_unique<GlInputLayout>(std::move(out), stride));
  }

  Result<std::unique_ptr<GpuSampler>, GpuError> create_sampler() override {
    if (!ctx_->make_current()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    GLuint id = 0;
    glGenSamplers(1, &id);
    glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(id, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(id, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(id, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(id, GL_TEXTURE_LOD_BIAS, 0.0f);
    glSamplerParameterf(id, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(id, GL_TEXTURE_MAX_LOD, std::numeric_limits<float>::max());
    glSamplerParameteri(id, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    return std::unique_ptr<GpuSampler>(std::make_unique<GlSampler>(ctx_, id));
  }

  void set_render_target(GpuRenderTargetView* view) override {
    // The height is kept for draw_indexed, which needs it to flip rectangles. Viewport and scissor
    // are merely stored until then, so they may be set before or after the target.
    target_height_ = view != nullptr ? view->height() : 0;
    if (!ctx_->make_current()) return;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  void set_viewport(const Viewport& viewport) override { viewport_ = viewport; }
  void set_scissor(const std::optional<PixelRect>& rect) override { scissor_ = rect; }
  void set_blend(BlendMode mode) override {
    if (!ctx_->make_current()) return;
    if (mode == BlendMode::Opaque) {
      glDisable(GL_BLEND);
    } else {
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      // Expects colours already multiplied by their alpha: result = source + destination * (1 -
      // source alpha). White at half opacity arrives as 0.5 with alpha 0.5, and over a destination
      // of 0.2 gives 0.5 + 0.2 * 0.5 = 0.6.
      glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
  }
  void set_program(GpuProgram* program) override {
    if (!ctx_->make_current()) return;
    bound_program_ = program != nullptr ? static_cast<GlProgram*>(program)->id() : 0;
    glUseProgram(bound_program_);
  }
  void set_input_layout(GpuInputLayout* layout) override { layout_ = static_cast<GlInputLayout*>(layout); }
  void set_constant_buffer(std::uint32_t slot, GpuBuffer* buffer) override {
    if (!ctx_->make_current()) return;
    glBindBufferBase(GL_UNIFORM_BUFFER, slot, buffer != nullptr ? static_cast<GlBuffer*>(buffer)->id() : 0);
  }
  void set_texture(std::uint32_t slot, GpuTexture* texture) override {
    if (!ctx_->make_current()) return;
    const GLuint id = texture != nullptr ? static_cast<GlTexture*>(texture)->id() : 0;
    // Slots 0 to 3 are remembered, and slot 0 is the one read back, when a texture upload has
    // borrowed its unit. Higher slots are bound without being recorded.
    if (slot < bound_texture_.size()) bound_texture_[slot] = id;
    glActiveTexture(GL_TEXTURE0 + slot);
    glBindTexture(GL_TEXTURE_2D, id);
    glActiveTexture(GL_TEXTURE0);
  }
  void set_sampler(std::uint32_t slot, GpuSampler* sampler) override {
    if (!ctx_->make_current()) return;
    glBindSampler(slot, sampler != nullptr ? static_cast<GlSampler*>(sampler)->id() : 0);
  }
  void set_vertex_buffer(GpuBuffer* buffer) override { vertex_ = static_cast<GlBuffer*>(buffer); }
  void set_index_buffer(GpuBuffer* buffer) override { index_ = static_cast<GlBuffer*>(buffer); }

  // Brings the stored viewport, scissor, layout and buffers into OpenGL, then draws triangles from
  // 32-bit indices starting at index 0. With no layout, vertex buffer or index buffer set it draws
  // nothing.
  void draw_indexed(std::uint32_t index_count) override {
    if (layout_ == nullptr || vertex_ == nullptr || index_ == nullptr || index_count == 0) return;
    if (!ctx_->make_current()) return;
    const auto h = static_cast<long>(target_height_);
    // OpenGL counts y from the bottom. In a target 600 high, a viewport at y 100 with height 200
    // ends at 300 from the top, so its lower edge lies at 600 - 300 = 300.
    glViewport(static_cast<GLint>(std::lround(viewport_.x)),
               static_cast<GLint>(h - std::lround(viewport_.y + viewport_.height)),
               static_cast<GLsizei>(std::lround(viewport_.width)), static_cast<GLsizei>(std::lround(viewport_.height)));
    if (scissor_) {
      glEnable(GL_SCISSOR_TEST);
      // The same flip: with a target height of 600, a rectangle from top 10 to bottom 50 starts at
      // y 550 and is 40 high.
      glScissor(scissor_->left, static_cast<GLint>(h - scissor_->bottom), scissor_->right - scissor_->left,
                scissor_->bottom - scissor_->top);
    } else {
      glDisable(GL_SCISSOR_TEST);
    }
    // Must come before the attribute pointers, since glVertexAttribPointer records whichever
    // buffer is bound to this target when it is called.
    glBindBuffer(GL_ARRAY_BUFFER, vertex_->id());
    unsigned enabled = 0;
    for (const GlAttribute& a : layout_->attributes()) {
      glEnableVertexAttribArray(a.location);
      glVertexAttribPointer(a.location, a.components, a.type, a.normalized, static_cast<GLsizei>(layout_->stride()),
                            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a.offset)));
      enabled |= 1u << a.location;
    }
    for (int i = 0; i < kMaxVertexAttributes; ++i) {
      // Switches off what the last draw used and this one does not. With locations 0, 1 and 2
      // enabled before (binary 111) and 0 and 1 now (011), the mask leaves 100 and location 2 is
      // disabled, so it no longer reads through an old buffer.
      if ((enabled_attributes_ & ~enabled) & (1u << i)) glDisableVertexAttribArray(static_cast<GLuint>(i));
    }
    enabled_attributes_ = enabled;
    // The null pointer in the draw call below is a byte offset into this buffer, not client
    // memory.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_->id());
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(index_count), GL_UNSIGNED_INT, nullptr);
  }

  void clear(GpuRenderTargetView&, const std::array<float, 4>& rgba) override {
    if (!ctx_->make_current()) return;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // glClear obeys the scissor and the colour mask, so a rectangle left by the last draw would
    // limit the clear to a part of the window. The next draw_indexed sets the scissor state again.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // Waits first for the OpenGL commands, then for the X server to have handled the requests sent
  // on this connection.
  void finish() override {
    if (!ctx_->make_current()) return;
    glFinish();
    XSync(ctx_->display, False);
  }

 private:
  std::shared_ptr<GlContext> ctx_;
  GLuint vao_;
  std::uint32_t max_size_;
  GpuCounters counters_;
  std::optional<GpuError> lost_;
  std::uint32_t target_height_ = 0;
  Viewport viewport_;
  std::optional<PixelRect> scissor_;
  // The layout and the two buffers are borrowed, not owned. The next draw reads through these
  // pointers, so the objects must live until it is done or be replaced by another set call first.
  GlInputLayout* layout_ = nullptr;
  GlBuffer* vertex_ = nullptr;
  GlBuffer* index_ = nullptr;
  GLuint bound_program_ = 0;
  std::array<GLuint, 4> bound_texture_{};
  unsigned enabled_attributes_ = 0;
};

// A core context of the configuration, robust where the server can make
// one (then reset status tells a lost device); nothing when it refuses.
GLXContext make_context(GlContext& c, bool robust) {
  auto create = glx_function<PFNGLXCREATECONTEXTATTRIBSARBPROC>("glXCreateContextAttribsARB");
  if (create == nullptr) return nullptr;
  std::vector<int> attrs = {GLX_CONTEXT_MAJOR_VERSION_ARB, kGlMajor, GLX_CONTEXT_MINOR_VERSION_ARB, kGlMinor,
                            GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB};
  if (robust) {
    attrs.insert(attrs.end(), {GLX_CONTEXT_FLAGS_ARB, GLX_CONTEXT_ROBUST_ACCESS_BIT_ARB,
                               GLX_CONTEXT_RESET_NOTIFICATION_STRATEGY_ARB, GLX_LOSE_CONTEXT_ON_RESET_ARB});
  }
  // The list is made of name and value pairs and ends at None, so the optional pairs have to go in
  // before it.
  attrs.push_back(None);
  x11::ErrorTrap trap(*c.connection);
  GLXContext context = create(c.display, c.config, nullptr, True, attrs.data());
  // The server's refusal may arrive after the call has already returned a handle, so the trap is
  // synced before the handle is used.
  if (trap.sync() && context != nullptr) {
    glXDestroyContext(c.display, context);
    return nullptr;
  }
  return context;
}

class GlxSystem final : public GpuSystem {
 public:
  // Opens a connection, checks GLX and the window, picks a configuration, makes the context and
  // binds it, and only then asks OpenGL for its version and limits, which needs a current context.
  // Each early return drops the last reference to `c`, whose destructor frees whatever had been
  // made so far.
  Result<std::unique_ptr<GpuDevice>, GpuError> create_device(NativeWindow window) override {
    auto c = std::make_shared<GlContext>();
    std::string why;
    c->connection = x11::Connection::open(std::nullopt, why);
    if (c->connection == nullptr) return err(gpu_error(kGpuUnsupportedCode, why));
    c->display = c->connection->get();
    int major = 0;
    int minor = 0;
    // Framebuffer configurations, which the rest of this method relies on, came with GLX 1.3.
    // Version 1.2 is refused, 1.4 and 2.0 pass.
    if (!glXQueryVersion(c->display, &major, &minor) || major < 1 || (major == 1 && minor < 3)) {
      return err(gpu_error(kGpuUnsupportedCode, kNoGlx));
    }
    const auto xw = static_cast<::Window>(window);
    XWindowAttributes attrs{};
    {
      x11::ErrorTrap trap(*c->connection);
      const Status got = XGetWindowAttributes(c->display, xw, &attrs);
      if (trap.sync() || got == 0) return err(gpu_error(kGpuInvalidArgCode, kNotAWindow));
    }
    // Extensions and configurations differ by screen, so the window's own screen is asked and not
    // the display's default.
    const int screen = XScreenNumberOfScreen(attrs.screen);
    const char* extensions = glXQueryExtensionsString(c->display, screen);
    if (!has_extension(extensions, "GLX_ARB_create_context") ||
        !has_extension(extensions, "GLX_ARB_create_context_profile")) {
      return err(gpu_error(kGpuUnsupportedCode, kNoCoreContext));
    }
    c->swap_ext = has_extension(extensions, "GLX_EXT_swap_control");
    c->swap_mesa = has_extension(extensions, "GLX_MESA_swap_control");
    c->visual = XVisualIDFromVisual(attrs.visual);

    const int wanted[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                          GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(c->display, screen, wanted, &count);
    // The window already has its visual, so the configuration must fit it. GLX returns the better
    // matches first, and the loop stops at the first one with that visual.
    for (int i = 0; configs != nullptr && i < count && c->config == nullptr; ++i) {
      XVisualInfo* vi = glXGetVisualFromFBConfig(c->display, configs[i]);
      if (vi != nullptr && vi->visualid == c->visual) c->config = configs[i];
      if (vi != nullptr) XFree(vi);
    }
    // Frees the array alone; the configuration handle copied out of it stays valid.
    if (configs != nullptr) XFree(configs);
    if (c->config == nullptr) return err(gpu_error(kGpuUnsupportedCode, kNoConfig));

    if (has_extension(extensions, "GLX_ARB_create_context_robustness")) {
      c->context = make_context(*c, true);
      c->robust = c->context != nullptr;
    }
    // Reached with no context when robustness is not offered or was refused. The plain context
    // draws the same but cannot report resets.
    if (c->context == nullptr) c->context = make_context(*c, false);
    if (c->context == nullptr) return err(gpu_error(kGpuFailCode, kContextFailed));
    {
      x11::ErrorTrap trap(*c->connection);
      XSetWindowAttributes a{};
      // A window whose visual differs from its parent's needs a colormap of its own visual, or the
      // server refuses to create it.
      a.colormap = c->spare_colormap = XCreateColormap(c->display, attrs.root, attrs.visual, AllocNone);
      c->spare = XCreateWindow(c->display, attrs.root, 0, 0, 1, 1, 0, attrs.depth, InputOutput, attrs.visual,
                               CWColormap, &a);
      // Without it a resize shows at the next swap after it instead.
      if (trap.sync()) c->spare = 0;
    }
    c->drawable = xw;
    {
      x11::ErrorTrap trap(*c->connection);
      if (!c->make_current() || trap.sync()) return err(gpu_error(kGpuFailCode, kMakeCurrentFailed));
    }
    GLint gl_major = 0;
    GLint gl_minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &gl_major);
    glGetIntegerv(GL_MINOR_VERSION, &gl_minor);
    if (gl_major < kGlMajor || (gl_major == kGlMajor && gl_minor < kGlMinor)) {
      return err(gpu_error(kGpuUnsupportedCode, kOldGl));
    }
    if (c->robust) {
      GLint strategy = 0;
      glGetIntegerv(GL_RESET_NOTIFICATION_STRATEGY_ARB, &strategy);
      // Asks the context what it really does, whatever was requested. Unless it reports resets,
      // removed_reason must not rely on the reset status.
      c->robust = strategy == GL_LOSE_CONTEXT_ON_RESET_ARB;
    }
    GLint max_texture = 0;
    GLint viewport_dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport_dims);
    // A size has to fit both as a texture and as a viewport, so the smallest limit counts:
    // textures of 16384 with viewports of 32768 give 16384. The floor of 0 keeps a negative answer
    // from becoming a huge unsigned number; with 0, each requested size is refused.
    const auto max_size =
        static_cast<std::uint32_t>(std::max(0, std::min({max_texture, viewport_dims[0], viewport_dims[1]})));
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    // A core context cannot draw without a vertex array object. This one stays bound for the
    // device's whole life and holds the attribute and index bindings that draw_indexed sets;
    // GlDevice deletes it.
    glBindVertexArray(vao);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    // Shader output is written as it is, without conversion to sRGB on the way to the window.
    glDisable(GL_FRAMEBUFFER_SRGB);
    return std::unique_ptr<GpuDevice>(std::make_unique<GlDevice>(std::move(c), vao, max_size));
  }
};

}  // namespace

// The system is made on the first call and keeps no state of its own, so the devices it creates
// depend on nothing in it.
GpuSystem& os_gpu() {
  static GlxSystem system;
  return system;
}

}  // namespace kestrune::platform
