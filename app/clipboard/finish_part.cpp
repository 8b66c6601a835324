/*
 * Ends one pulled part: checks the received size against the pull's entry, saves the spool into
 * the entry's folder, and sends the path or the reason of failure through `done`. The transfer is
 * discarded before that send, after a save as well, so the pull hears nothing until the writer has
 * been joined.
 */
#include "app/clipboard/finish_part.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/files/save_spool.hpp"

namespace kestrune::app::clipboard::xfer {

namespace {

// Tells the writer to stop, waits for it, and lets the spool go.
void discard(std::optional<files::InboundTransfer>& transfer) {
  if (!transfer) return;
  if (transfer->writer && transfer->writer->cancel) transfer->writer->cancel->store(true);
  (void)files::join_writer(*transfer);
  transfer.reset();
}

PartOutcome part_outcome(LiveEntry& slot, std::optional<files::InboundTransfer>& transfer, std::uint64_t received) {
  if (!transfer) return Err(std::string(kPartIncomplete));
  // With 10 bytes expected and 9 received, the pull is told "the size is wrong (9 bytes, not 10)".
  // Without an expected size the limit alone decides.
  if (slot.expected_size && *slot.expected_size != received) {
    return Err(fmt::format(fmt::runtime(kPartWrongSize), received, *slot.expected_size));
  }
  if (received > slot.limit) return Err(std::string(kPartTooLarge));
  auto saved = files::save_spool_as(*transfer, slot.folder, slot.name, received);
  if (!saved) return Err(std::string(kPartNotSaved));
  return std::move(*saved);
}

}  // namespace

void finish_part(std::optional<LiveEntry> slot, std::optional<files::InboundTransfer> transfer,
                 std::uint64_t received) {
  if (!slot) {
    discard(transfer);
    return;
  }
  auto outcome = part_outcome(*slot, transfer, received);
  discard(transfer);
  // A pull that stopped listening is no one's concern here.
  (void)slot->done.send(std::move(outcome));
}

}  // namespace kestrune::app::clipboard::xfer
