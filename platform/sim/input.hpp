#pragma once
// An input stream in memory: keeps every batch as it was given, delivers all
// of it unless a short delivery is scripted, and has a cursor that relative
// moves push and that reads answer (or fail to, when told). Several threads
// may use it at once.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input.hpp"

namespace kestrune::platform::sim {

class SimInput final : public input::InputSystem {
 public:
  input::Delivery send(std::span<const input::InputRecord> records) override;
  std::optional<input::CursorPoint> cursor_position() override;
  bool set_cursor_position(input::CursorPoint point) override;

  // The next send delivers at most `sent` records and answers `error`
  // (queued after what is queued already; later sends deliver everything).
  void script_delivery(std::uint32_t sent, int error);
  // Where the cursor is now; relative move records push it (saturating).
  void set_cursor(input::CursorPoint point);
  input::CursorPoint cursor() const;
  void fail_cursor_reads(bool fail);
  void fail_cursor_sets(bool fail);

  std::vector<std::vector<input::InputRecord>> batches() const;
  // Every record of every batch, in order.
  std::vector<input::InputRecord> records() const;
  // The positions set through set_cursor_position, in order.
  std::vector<input::CursorPoint> cursor_sets() const;
  std::size_t cursor_reads() const;
  void clear();

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::vector<input::InputRecord>> batches_;
  std::deque<input::Delivery> scripted_;
  input::CursorPoint cursor_;
  bool fail_reads_ = false;
  bool fail_sets_ = false;
  std::vector<input::CursorPoint> sets_;
  std::size_t reads_ = 0;
};

}  // namespace kestrune::platform::sim
