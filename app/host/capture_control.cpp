/*
 * Keeps one running capture behind a locked handle cell and lets a stream request change it in
 * place where possible. A new capture comes from start_native_capture or start_helper_capture and
 * is installed by store_capture_handle, while record_live_request notes the request it serves. A
 * later request goes to try_live_restream, which compares it with that note and either adjusts the
 * running handle or hands the request back. The readers published in the control's cells give
 * current figures from whichever kind of capture is in place.
 */
#include "app/host/capture_control.hpp"

#include <utility>

#include "common/overloaded.hpp"

namespace kestrune::app::host {

using core::pipeline::EncoderBackend;
using core::pipeline::GopMode;
using core::pipeline::VideoCodec;
using Local = desktop_helper::CaptureTarget::Local;
using Helper = desktop_helper::CaptureTarget::DesktopHelper;

namespace {

// Two absent sizes count as equal and one absent size as a difference, so the dereference is
// reached only when both are present.
bool same_adapt(const std::optional<wire::SizePair>& a, const std::optional<wire::SizePair>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// A helper handle yields an empty reader here, because store_capture_handle builds that kind with
// through_cell instead.
CellReader output_reader(const CaptureHandle& h) {
  return std::visit(overloaded{
                        [](const Local& l) -> CellReader { return [c = l.handle.cells.output] { return c->load(); }; },
                        [](const Helper&) -> CellReader { return {}; },
                    },
                    h.value);
}

CellReader build_reader(const CaptureHandle& h) {
  return std::visit(
      overloaded{
          [](const Local& l) -> CellReader { return [c = l.handle.cells.build_gen] { return c->load(); }; },
          [](const Helper&) -> CellReader { return {}; },
      },
      h.value);
}

CellReader encode_reader(const CaptureHandle& h) {
  return std::visit(
      overloaded{
          [](const Local& l) -> CellReader { return [c = l.handle.cells.encode_us] { return c->load(); }; },
          [](const Helper&) -> CellReader { return {}; },
      },
      h.value);
}

// The helper's cells live inside its client: read them through the stored
// handle, which is that client as long as it runs.
CellReader through_cell(std::shared_ptr<HandleCell> cell, std::uint32_t (desktop_helper::DesktopHelperClient::*read)() const) {
  // The reader shares ownership of the cell and takes its lock on each call, so it waits while a
  // live change or a swap holds it. It gives 0 when the cell is empty or by then holds a local
  // capture.
  return [cell = std::move(cell), read] {
    std::scoped_lock hold(cell->mu);
    if (!cell->handle) return std::uint32_t{0};
    if (auto* h = std::get_if<Helper>(&cell->handle->value)) return (h->client.*read)();
    return std::uint32_t{0};
  };
}

}  // namespace

RequestDiff request_diff(const wire::StreamReq& a, const wire::StreamReq& b) {
  RequestDiff d;
  d.old_bitrate = a.bitrate_kbps;
  d.new_bitrate = b.bitrate_kbps;
  d.display_differs = a.display_idx != b.display_idx;
  d.loss_recovery_differs = a.loss_recovery != b.loss_recovery;
  // Everything that can't be changed on a running capture. A field added to StreamReq has to be
  // compared here too, or a change to it would pass as a live one and never take effect.
  d.others_equal = a.port == b.port && a.codec == b.codec && a.encoder == b.encoder && a.width == b.width &&
                   a.height == b.height && a.fps == b.fps && a.audio_port == b.audio_port &&
                   a.transmit_audio == b.transmit_audio && a.mute_host == b.mute_host && a.game_mode == b.game_mode &&
                   a.quality == b.quality && a.hdr == b.hdr && a.yuv444 == b.yuv444 &&
                   a.decode_codecs == b.decode_codecs && a.media_over_session == b.media_over_session &&
                   a.cursor_external == b.cursor_external && a.window_hwnd == b.window_hwnd &&
                   same_adapt(a.adapt, b.adapt) && a.audio_layout == b.audio_layout && a.fec == b.fec &&
                   a.fec_rs == b.fec_rs;
  return d;
}

// On refusal the first member is empty and the request comes back unchanged, so the caller can
// still use it.
LiveRestream try_live_restream(CaptureControl& control, wire::StreamReq request) {
  if (!control.live_request) return {std::nullopt, std::move(request)};
  const auto d = request_diff(*control.live_request, request);
  if (!d.others_equal) return {std::nullopt, std::move(request)};
  // A new bitrate of 0 means no change: going from 8000 to 0 leaves the encoder's rate alone.
  const bool bitrate_changes = d.new_bitrate != 0 && d.new_bitrate != d.old_bitrate;
  // An identical request is refused. So is 8000 to 0 with the same display, even when loss
  // recovery differs, since the last case needs equal bitrates. Loss recovery differing alone is
  // accepted, yet nothing is sent to the capture for it.
  const bool applicable = d.display_differs || bitrate_changes ||
                          (d.new_bitrate == d.old_bitrate && d.loss_recovery_differs);
  if (!applicable) return {std::nullopt, std::move(request)};

  // Held until the request is recorded, so that stop_capture or store_capture_handle can't take
  // the handle away between the changes.
  std::unique_lock hold(control.handle->mu);
  auto& handle = control.handle->handle;
  if (!handle || !handle->is_alive()) return {std::nullopt, std::move(request)};
  if (bitrate_changes) {
    if (auto* local = std::get_if<Local>(&handle->value)) {
      set_native_bitrate(*local, d.new_bitrate);
    } else {
      handle->set_bitrate(d.new_bitrate);
    }
  }
  if (d.display_differs) handle->switch_output(request.display_idx);
  // The output the handle reports, not the index asked for, goes into the recorded request, so the
  // next diff starts from what is captured.
  const auto output = handle->current_output();
  control.current_display->store(output);
  request.display_idx = output;
  control.live_request = request;
  hold.unlock();
  return {Restreamed{bitrate_changes, d.new_bitrate, d.display_differs}, std::move(request)};
}

// The handle is taken out under the lock and stopped after it is released, so readers aren't held
// up by the stop. A second call finds nothing to do. The published readers and the live request
// stay as they are.
void stop_capture(CaptureControl& control) {
  std::optional<CaptureHandle> taken;
  {
    std::scoped_lock hold(control.handle->mu);
    taken.swap(control.handle->handle);
  }
  if (taken) taken->stop();
}

void clear_capture_cells(CaptureControl& control) {
  control.output_cell->set(std::nullopt);
  control.build_cell->set(std::nullopt);
}

CellReader store_capture_handle(CaptureControl& control, CaptureHandle handle) {
  // Read before the handle is moved into the cell below.
  control.current_display->store(handle.current_output());
  const bool helper = std::holds_alternative<Helper>(handle.value);
  using Client = desktop_helper::DesktopHelperClient;
  // A helper's client moves along with its handle, so its readers look it up in the cell at each
  // call rather than keep a pointer to it.
  CellReader output = helper ? through_cell(control.handle, &Client::output) : output_reader(handle);
  CellReader build = helper ? through_cell(control.handle, &Client::build_gen) : build_reader(handle);
  CellReader encode = helper ? through_cell(control.handle, &Client::encode_us) : encode_reader(handle);
  control.output_cell->set(std::move(output));
  control.build_cell->set(std::move(build));
  std::optional<CaptureHandle> old;
  {
    std::scoped_lock hold(control.handle->mu);
    // Swapping first leaves the cell empty, so the emplace destroys no running capture under the
    // lock.
    old.swap(control.handle->handle);
    control.handle->handle.emplace(std::move(handle));
  }
  old.reset();  // stopped outside the lock
  return encode;
}

// With no handle running, the live request is dropped, which makes try_live_restream refuse at its
// first check, and the display is taken from the argument because no handle reported one.
void record_live_request(CaptureControl& control, const wire::StreamReq& request, bool handle_runs,
                         std::uint32_t display_idx) {
  control.captured_window->set(handle_runs ? request.window_hwnd : std::nullopt);
  if (handle_runs) {
    control.live_request = request;
  } else {
    control.live_request.reset();
    control.current_display->store(display_idx);
  }
}

Result<CaptureHandle, std::string> start_native_capture(const NativeCaptureConfig& c, capture::PipelineDeps deps) {
  capture::CaptureConfig config;
  if (c.window) config.window = static_cast<capture::WindowId>(*c.window);
  config.dest = c.dest;
  config.width = c.width;
  config.height = c.height;
  config.fps = c.fps;
  config.bitrate_kbps = c.bitrate_kbps;
  config.output_idx = c.output_idx;
  config.low_latency = c.low_latency;
  config.intra_refresh = c.intra_refresh;
  config.draw_mouse = c.draw_mouse;
  config.codec = c.codec;
  auto started = capture::handlers::capture_init_timeout(config, std::move(deps));
  if (!started) return err(std::move(started).error());
  return CaptureHandle(Local{std::move(started).value()});
}

Result<desktop_helper::CaptureStart, std::string> helper_capture_start(const VideoPipelineSpec& spec) {
  std::string encoder;
  switch (spec.encoder) {
    case EncoderBackend::Nvenc: encoder = "nvenc"; break;
    case EncoderBackend::Amf: encoder = "amf"; break;
    case EncoderBackend::Qsv: encoder = "qsv"; break;
    case EncoderBackend::MediaFoundation: encoder = "media-foundation"; break;
    case EncoderBackend::Software: encoder = "software"; break;
    // Refused before start_helper_capture opens a worker.
    default: return err(std::string(kUnsupportedHelperEncoder));
  }
  desktop_helper::CaptureStart s;
  s.width = spec.width;
  s.height = spec.height;
  s.fps = spec.fps;
  s.bitrate_kbps = spec.bitrate_kbps;
  // Cuts the query part: "abc?x=1" becomes "abc". Without a '?', find gives npos and the whole
  // string is kept.
  s.dest = spec.rtp_url.substr(0, spec.rtp_url.find('?'));
  // Any codec other than AV1 and HEVC is sent as h264.
  s.codec = spec.codec == VideoCodec::Av1 ? "av1" : spec.codec == VideoCodec::Hevc ? "h265" : "h264";
  s.output_idx = spec.display_idx;
  s.low_latency = spec.low_latency;
  // At most one of these two flags is set; any other mode leaves both false.
  s.intra_refresh = spec.loss_recovery == GopMode::intra_refresh;
  s.short_gop = spec.loss_recovery == GopMode::short_gop;
  s.draw_mouse = true;
  s.encoder = std::move(encoder);
  s.hdr = spec.hdr;
  s.yuv444 = spec.yuv444;
  return s;
}

HelperConnect os_helper_connect() {
  HelperConnect c;
  c.open_worker = [] { return desktop_helper::DesktopHelperClient::open_worker(); };
  c.start_capture = [](desktop_helper::pipe::Pipe worker, desktop_helper::CaptureStart start) {
    return desktop_helper::DesktopHelperClient::start_capture(std::move(worker),
                                                              desktop_helper::Request{std::move(start)});
  };
  return c;
}

// Each step's failure ends the start with its error as text. The worker pipe is handed over to
// start_capture, so it can't be used again for a retry.
Result<CaptureHandle, std::string> start_helper_capture(const VideoPipelineSpec& spec, const HelperConnect& connect) {
  auto start = helper_capture_start(spec);
  if (!start) return err(std::move(start).error());
  auto worker = connect.open_worker();
  if (!worker) return err(worker.error().to_string());
  auto client = connect.start_capture(std::move(worker).value(), std::move(start).value());
  if (!client) return err(client.error().to_string());
  return CaptureHandle(Helper{std::move(client).value()});
}

void set_native_bitrate(Local& handle, std::uint32_t kbps) {
  // The floor keeps 0 out of the control cell: 0 is stored as 1, 5000 as it is.
  handle.handle.cells.control->bitrate_kbps.store(kbps < 1 ? 1 : kbps);
}

}  // namespace kestrune::app::host
