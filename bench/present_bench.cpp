// Showing decoded 1080p pictures in a 1920 × 1080 child window on a private
// Xvfb with Mesa's OpenGL.
//
// Ours: Renderer::present_decoded of two yuv420p pictures in turn (so every
// one uploads its planes). Raw: the same three plane uploads from the same
// pictures, one draw through a BT.601 shader and a swap, in plain OpenGL
// calls on a context of its own on the same window: the yardstick. Each
// iteration ends when the picture is in the window (glFinish and a round
// trip to the server) on both sides. Target: ours at 90 % of the raw rate or
// better.
//
// The rounds alternate so a busy machine slows them alike; figures from a
// shared machine are indicative only.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/support/reporters.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-render/tests/support/pictures.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "platform/clock.hpp"

namespace {

using namespace kestrune;
namespace win = kestrune::render::win;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kOurs = "PresentDecoded";
constexpr const char* kRaw = "RawOpenGL";

const char* const kRawVertex = R"(#version 330 core
in vec2 corner;
out vec2 uv;
void main() { gl_Position = vec4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0); uv = corner; }
)";
const char* const kRawFragment = R"(#version 330 core
uniform sampler2D py;
uniform sampler2D pu;
uniform sampler2D pv;
in vec2 uv;
out vec4 colour;
void main() {
  float y = (texture(py, uv).r * 255.0 - 16.0) / 219.0;
  float cb = (texture(pu, uv).r * 255.0 - 128.0) / 224.0;
  float cr = (texture(pv, uv).r * 255.0 - 128.0) / 224.0;
  colour = vec4(clamp(vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb), 0.0, 1.0), 1.0);
}
)";

// The yardstick: a core context on the window, three textures, one program.
struct RawPath {
  ::Display* display = nullptr;
  ::Window window = 0;
  GLXContext context = nullptr;
  GLuint program = 0;
  GLuint vao = 0;
  GLuint corners = 0;
  std::array<GLuint, 3> textures{};

  bool open(const std::string& display_name, ::Window w) {
    display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return false;
    window = w;
    XWindowAttributes attrs{};
    XGetWindowAttributes(display, window, &attrs);
    const int wanted[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_DOUBLEBUFFER, True, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), wanted, &count);
    GLXFBConfig config = nullptr;
    for (int i = 0; i < count && config == nullptr; ++i) {
      XVisualInfo* vi = glXGetVisualFromFBConfig(display, configs[i]);
      if (vi != nullptr && vi->visualid == XVisualIDFromVisual(attrs.visual)) config = configs[i];
      if (vi != nullptr) XFree(vi);
    }
    if (configs != nullptr) XFree(configs);
    if (config == nullptr) return false;
    auto create = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    const int attribs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                           GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    context = create(display, config, nullptr, True, attribs);
    if (context == nullptr || !glXMakeCurrent(display, window, context)) return false;
    glx_swap_interval_0();

    auto shader = [](GLenum kind, const char* src) {
      GLuint s = glCreateShader(kind);
      glShaderSource(s, 1, &src, nullptr);
      glCompileShader(s);
      return s;
    };
    program = glCreateProgram();
    glAttachShader(program, shader(GL_VERTEX_SHADER, kRawVertex));
    glAttachShader(program, shader(GL_FRAGMENT_SHADER, kRawFragment));
    glLinkProgram(program);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "py"), 0);
    glUniform1i(glGetUniformLocation(program, "pu"), 1);
    glUniform1i(glGetUniformLocation(program, "pv"), 2);

    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    const float strip[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    glGenBuffers(1, &corners);
    glBindBuffer(GL_ARRAY_BUFFER, corners);
    glBufferData(GL_ARRAY_BUFFER, sizeof strip, strip, GL_STATIC_DRAW);
    const GLint loc = glGetAttribLocation(program, "corner");
    glEnableVertexAttribArray(static_cast<GLuint>(loc));
    glVertexAttribPointer(static_cast<GLuint>(loc), 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    glGenTextures(3, textures.data());
    for (int i = 0; i < 3; ++i) {
      const int w = i == 0 ? kWidth : kWidth / 2;
      const int h = i == 0 ? kHeight : kHeight / 2;
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, textures[static_cast<std::size_t>(i)]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glViewport(0, 0, kWidth, kHeight);
    return true;
  }

  void glx_swap_interval_0() {
    auto swap = reinterpret_cast<PFNGLXSWAPINTERVALEXTPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
    if (swap != nullptr) swap(display, window, 0);
  }

  void show(const platform::DecodedPicture& p) {
    if (glXGetCurrentContext() != context) glXMakeCurrent(display, window, context);
    for (int i = 0; i < 3; ++i) {
      const platform::PicturePlane& plane = p.planes[static_cast<std::size_t>(i)];
      glActiveTexture(GL_TEXTURE0 + i);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(plane.stride));
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, GL_RED, GL_UNSIGNED_BYTE, plane.data);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glXSwapBuffers(display, window);
    glFinish();
    XSync(display, False);
  }
};

struct Bench {
  std::unique_ptr<testing::Xvfb> server;
  ::Display* display = nullptr;
  ::Window child = 0;
  std::unique_ptr<win::Renderer> renderer;
  RawPath raw;
  std::array<platform::DecodedPicture, 2> pictures;
  std::size_t next = 0;
};
Bench* g = nullptr;

void present_decoded(benchmark::State& state) {
  for (auto _ : state) {
    if (!g->renderer->present_decoded(g->pictures[g->next++ & 1])) {
      state.SkipWithError("the picture was not presented");
      break;
    }
    g->renderer->device->finish();
  }
  state.SetItemsProcessed(state.iterations());
}

void raw_opengl(benchmark::State& state) {
  for (auto _ : state) g->raw.show(g->pictures[g->next++ & 1]);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  auto server = testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) {
    std::fprintf(stderr, "present_bench: %s\n", server.error().c_str());
    return 1;
  }
  Bench bench;
  g = &bench;
  bench.server = std::move(*server);
  ::setenv("DISPLAY", bench.server->display_name().c_str(), 1);
  bench.display = XOpenDisplay(bench.server->display_name().c_str());
  if (bench.display == nullptr) return 1;
  const ::Window root = DefaultRootWindow(bench.display);
  const ::Window parent = XCreateSimpleWindow(bench.display, root, 0, 0, kWidth, kHeight, 0, 0, 0);
  bench.child = XCreateSimpleWindow(bench.display, parent, 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(bench.display, parent);
  XMapWindow(bench.display, bench.child);
  XSync(bench.display, False);

  win::RendererEnv env{platform::os_gpu(), platform::system_clock(), {}};
  auto renderer = win::Renderer::create(env, bench.child, parent, kWidth, kHeight, render::stream::VideoCodec::H264);
  if (!renderer) {
    std::fprintf(stderr, "present_bench: renderer: %s\n", renderer.error().to_string().c_str());
    return 1;
  }
  bench.renderer = std::move(*renderer);
  if (!bench.raw.open(bench.server->display_name(), bench.child)) {
    std::fprintf(stderr, "present_bench: the raw OpenGL context could not be made\n");
    return 1;
  }
  using testing::Rgb;
  bench.pictures[0] = testing::make_picture(platform::PixelFormat::Yuv420p, kWidth, kHeight, [](int x, int y) {
    return Rgb{x & 0xFF, y & 0xFF, (x + y) & 0xFF};
  });
  bench.pictures[1] = testing::make_picture(platform::PixelFormat::Yuv420p, kWidth, kHeight, [](int x, int y) {
    return Rgb{y & 0xFF, (x * 3) & 0xFF, 200};
  });

  const auto medians = kestrune::bench::run_alternating(argc, argv, {{kOurs, present_decoded}, {kRaw, raw_opengl}});
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours = median(kOurs);
  const double raw = median(kRaw);
  std::printf("\n1920x1080 yuv420p pictures into a 1920x1080 window (medians; a shared machine, indicative only):\n");
  if (ours > 0) std::printf("  present_decoded %8.1f pictures/s (%.0f us each)\n", 1e9 / ours, ours / 1e3);
  if (raw > 0) std::printf("  raw OpenGL      %8.1f pictures/s (%.0f us each)\n", 1e9 / raw, raw / 1e3);
  if (ours > 0 && raw > 0) {
    std::printf("  ratio           %8.1f %% of the raw rate (target >= 90 %%)\n", 100.0 * raw / ours);
  }
  bench.renderer.reset();
  return 0;
}
