#pragma once
// The end of one clipboard pull part: the finished transfer goes into the
// pull's folder, and the pull learns the path or why it failed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/clipboard/xfer.hpp"
#include "app/files/inbound_transfers.hpp"

namespace kestrune::app::clipboard::xfer {

inline constexpr std::string_view kPartIncomplete = "the transfer was not complete";
inline constexpr std::string_view kPartWrongSize = "the size is wrong ({} bytes, not {})";
inline constexpr std::string_view kPartTooLarge = "the item is too large";
inline constexpr std::string_view kPartNotSaved = "the file could not be saved";

// `slot`: the pull's entry as `deliver_part` handed it over, or nothing when
// the pull has ended. `transfer`: the finished transfer, or nothing when it
// was not complete. Whatever is not kept is discarded, spool and all.
void finish_part(std::optional<LiveEntry> slot, std::optional<files::InboundTransfer> transfer,
                 std::uint64_t received);

}  // namespace kestrune::app::clipboard::xfer
