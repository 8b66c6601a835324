/*
 * Uploads three 8-bit planes as separate one-channel textures and lets the fragment shader turn
 * them into RGB over a rectangle that fills the viewport. A successful open must come before show:
 * it builds the context, program, vertex data and textures and leaves them bound. show sets up
 * none of that again, so changing the bindings on this context in between would break the drawing.
 * The picture size is fixed by open, and the planes given to show have to fit the textures made
 * there.
 */
#pragma once
// The presentation yardstick: three yuv420p plane uploads, one draw through
// a BT.601 shader and a swap, in plain OpenGL calls on a core context of its
// own on a window, ending when the picture is in the window (glFinish and a
// round trip to the server). Include only in benchmark programs.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdint>
#include <string>

namespace kestrune::bench {

// Corner (0, 0) lands at clip position (-1, 1), the top left, so the first row in memory is shown
// at the top.
inline const char* const kRawVertex = R"(#version 330 core
in vec2 corner;
out vec2 uv;
void main() { gl_Position = vec4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0); uv = corner; }
)";
// Samples arrive as 0 to 1 and are scaled back to bytes before the limited range is stretched:
// luma 16 gives 0 and 235 gives (235 - 16) / 219 = 1. Chroma 128 gives 0, so such a pixel is a
// pure grey.
inline const char* const kRawFragment = R"(#version 330 core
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

// One 8-bit plane as it lies in memory.
struct RawPlane {
  const std::uint8_t* data = nullptr;
  // Bytes from one row to the next; at one byte a pixel this is also the row length in pixels that
  // show hands to OpenGL.
  int stride = 0;
  int width = 0;
  int height = 0;
};

struct RawGlPresent {
  ::Display* display = nullptr;
  ::Window window = 0;
  GLXContext context = nullptr;
  GLuint program = 0;
  GLuint vao = 0;
  GLuint corners = 0;
  std::array<GLuint, 3> textures{};

  // A context on `w` for pictures of width × height.
  bool open(const std::string& display_name, ::Window w, int width, int height) {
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
      // The window already has its visual, and a context can only be made current on it if its
      // config matches, so the first config with the same visual ID wins.
      if (vi != nullptr && vi->visualid == XVisualIDFromVisual(attrs.visual)) config = configs[i];
      if (vi != nullptr) XFree(vi);
    }
    // This frees only the array; the chosen config is a handle and stays usable.
    if (configs != nullptr) XFree(configs);
    if (config == nullptr) return false;
    auto create = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    const int attribs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                           GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    context = create(display, config, nullptr, True, attribs);
    if (context == nullptr || !glXMakeCurrent(display, window, context)) return false;
    auto swap = reinterpret_cast<PFNGLXSWAPINTERVALEXTPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
    // Interval 0 lets a swap go ahead without waiting for the vertical retrace, which would
    // otherwise cap the measured rate at the display's refresh.
    if (swap != nullptr) swap(display, window, 0);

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
    // Texture units 0, 1 and 2 carry Y, U and V, in the order of the textures below and of the
    // planes passed to show.
    glUniform1i(glGetUniformLocation(program, "py"), 0);
    glUniform1i(glGetUniformLocation(program, "pu"), 1);
    glUniform1i(glGetUniformLocation(program, "pv"), 2);

    // A core profile draws nothing without a bound vertex array object.
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    // Top left, top right, bottom left, bottom right: the order in which a triangle strip covers
    // the rectangle with two triangles.
    const float strip[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    glGenBuffers(1, &corners);
    glBindBuffer(GL_ARRAY_BUFFER, corners);
    glBufferData(GL_ARRAY_BUFFER, sizeof strip, strip, GL_STATIC_DRAW);
    const GLint loc = glGetAttribLocation(program, "corner");
    glEnableVertexAttribArray(static_cast<GLuint>(loc));
    glVertexAttribPointer(static_cast<GLuint>(loc), 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    glGenTextures(3, textures.data());
    for (int i = 0; i < 3; ++i) {
      // The chroma planes have half the size each way: 1920 × 1080 luma goes with 960 × 540
      // chroma.
      const int w = i == 0 ? width : width / 2;
      const int h = i == 0 ? height : height / 2;
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, textures[static_cast<std::size_t>(i)]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      // Allocates storage without contents; show then replaces the pixels in place and never
      // reallocates.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    }
    // The default alignment of 4 would round each row up, reading a stride of 962 as 964 and
    // skewing the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glViewport(0, 0, width, height);
    return true;
  }

  void show(const std::array<RawPlane, 3>& planes) {
    if (glXGetCurrentContext() != context) glXMakeCurrent(display, window, context);
    for (int i = 0; i < 3; ++i) {
      const RawPlane& plane = planes[static_cast<std::size_t>(i)];
      glActiveTexture(GL_TEXTURE0 + i);
      // Set per plane, since luma and chroma strides differ; it makes the upload skip the padding
      // past the plane's width.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, plane.stride);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, GL_RED, GL_UNSIGNED_BYTE, plane.data);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glXSwapBuffers(display, window);
    glFinish();
    XSync(display, False);
  }
};

}  // namespace kestrune::bench
