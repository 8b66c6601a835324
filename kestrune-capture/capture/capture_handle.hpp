#pragma once
// The cells through which a starter steers a capture run and observes it,
// and the starter's handle on the run's thread.

#include <cstdint>
#include <memory>
#include <thread>

#include "kestrune-capture/capture/capture_config.hpp"
#include "kestrune-capture/capture/cell.hpp"
#include "kestrune-capture/capture/init_report.hpp"

namespace kestrune::capture {

// "No output switch wanted" in CaptureControl::switch_to.
inline constexpr std::int32_t kNoSwitch = -1;

// Written by the starter's side; the run's consumers take switch_to and idr
// by swapping them back to kNoSwitch and false.
struct CaptureControl {
  explicit CaptureControl(std::uint32_t bitrate) : bitrate_kbps(bitrate) {}
  Cell<std::uint32_t> bitrate_kbps;
  Cell<std::int32_t> switch_to{kNoSwitch};
  Cell<bool> idr{false};
};

struct CaptureCells {
  SharedCell<bool> stop;                    // starter: end the run
  std::shared_ptr<CaptureControl> control;  // starter: steering
  SharedCell<std::uint32_t> output;         // run: the output of the last successful build
  SharedCell<std::uint32_t> build_gen;      // run: successful builds so far
  SharedCell<std::uint32_t> encode_us;      // run: moving average of one submission
  SharedCell<bool> alive;                   // run: false once its thread has ended
};

// The cells of a new run: stop false, bitrate max(1, bitrate_kbps), no
// switch, no key frame, output output_idx, no builds, no encode time, alive.
CaptureCells initial_cells(const CaptureConfig& config);

class CaptureHandle {
 public:
  CaptureHandle(CaptureCells cells, std::thread thread, InitReportReceiver init_report);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  // Stops the run.
  ~CaptureHandle();

  // Sets stop and waits for the run's thread to end.
  void stop();

  // Steering: a bitrate (0 is stored as 1), an output to switch to, a key
  // picture. The run applies each at its next tick.
  void set_bitrate(std::uint32_t kbps);
  void switch_output(std::uint32_t index);
  void request_idr();

  // Observing.
  std::uint32_t output() const { return cells.output->load(); }
  std::uint32_t build_gen() const { return cells.build_gen->load(); }
  std::uint32_t encode_us() const { return cells.encode_us->load(); }
  bool alive() const { return cells.alive->load(); }

  CaptureCells cells;
  InitReportReceiver init_report;

 private:
  std::thread thread_;
};

}  // namespace kestrune::capture
