/*
 * Creates the shared cells of a capture run and steers the run through them. The setters only
 * store a value and return, while stop() raises the flag and then blocks until the thread has
 * ended.
 */
#include "kestrune-capture/capture/capture_handle.hpp"

#include <algorithm>
#include <climits>

namespace kestrune::capture {

CaptureCells initial_cells(const CaptureConfig& config) {
  CaptureCells c;
  c.stop = make_cell(false);
  c.control = std::make_shared<CaptureControl>(std::max<std::uint32_t>(1, config.bitrate_kbps));
  c.output = make_cell(config.output_idx);
  c.build_gen = make_cell<std::uint32_t>(0);
  c.encode_us = make_cell<std::uint32_t>(0);
  c.alive = make_cell(true);
  return c;
}

CaptureHandle::CaptureHandle(CaptureCells c, std::thread thread, InitReportReceiver report)
    : cells(std::move(c)), init_report(std::move(report)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    // The old run must be joined first: assigning to a std::thread that is still joinable
    // terminates the program.
    stop();
    cells = std::move(other.cells);
    init_report = std::move(other.init_report);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop(); }

void CaptureHandle::stop() {
  // The flag goes up before the join, which would otherwise wait for a thread nobody told to end.
  // Both checks make a repeated call harmless.
  if (cells.stop) cells.stop->store(true);
  if (thread_.joinable()) thread_.join();
}

void CaptureHandle::set_bitrate(std::uint32_t kbps) { cells.control->bitrate_kbps.store(std::max<std::uint32_t>(1, kbps)); }

void CaptureHandle::switch_output(std::uint32_t index) {
  // The cell is signed with -1 for "none"; indexes past its range name no output anyway.
  cells.control->switch_to.store(static_cast<std::int32_t>(std::min<std::uint32_t>(index, INT32_MAX)));
}

void CaptureHandle::request_idr() { cells.control->idr.store(true); }

}  // namespace kestrune::capture
