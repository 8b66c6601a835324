#pragma once
// The viewer mode: the command reader, the child window in the
// application's window, the renderer, the access-unit queue and the receive
// thread, started in that order, then the main loop on the calling thread,
// which pumps the window's messages, follows the parent and the view
// rectangle, hides the pointer while input is engaged, and decodes and
// presents what arrives. It has no normal end; it returns only on the fatal
// path, after its line, with the exit code. The other threads are never
// joined: the caller ends the process at once.

#include <cstdio>
#include <functional>
#include <string_view>

#include "kestrune-render/decode/decode_device.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/win/command_reader.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "kestrune-render/win/status_lines.hpp"
#include "kestrune-render/win/viewer_args.hpp"
#include "platform/clock.hpp"
#include "platform/present.hpp"
#include "platform/thread.hpp"
#include "platform/window.hpp"

namespace kestrune::render::win {

inline constexpr std::string_view kFatal = "fatal: ";
inline constexpr std::string_view kChildClass = "KestruneRenderChild";
inline constexpr std::chrono::milliseconds kIdleSleep{2};

struct ViewerDeps {
  // Opened by the viewer when absent.
  platform::WindowSystem* windows = nullptr;
  platform::GpuSystem* gpu = nullptr;
  decode::DecodeDevice* decoders = nullptr;
  platform::Clock* clock = nullptr;
  platform::Sleeper* sleeper = nullptr;
  StatusSink status;            // standard output when empty
  stream::DiagnosticSink diag;  // standard error when empty
  std::FILE* commands = stdin;
  std::function<CommandEffects()> effects = process_command_effects;
  std::function<void(Renderer&)> paint_overlay;  // the overlay step when empty
};

int viewer_main(const SdpInfo& sdp, NativeWindow parent, ViewerDeps deps = {});

}  // namespace kestrune::render::win
