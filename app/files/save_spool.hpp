#pragma once
// The last steps of a received transfer that a finishing job runs off the
// session's task: waiting for its writer, then keeping its bytes under a
// name of the caller's choosing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/files/finish.hpp"
#include "app/files/inbound_transfers.hpp"

namespace kestrune::app::files {

// One of the 64 finishing permits, or nothing when all are held; never waits.
inline std::optional<FinishPermit> try_finish_slot() { return finish_permits().try_take(); }

// Joins the writer and, when it succeeded and wrote `size` bytes, copies the
// spool to `folder` under `name` (or a free variant of it). The saved path,
// or nothing.
std::optional<std::filesystem::path> save_spool_as(InboundTransfer& transfer, const std::filesystem::path& folder,
                                                   std::string_view name, std::uint64_t size);

}  // namespace kestrune::app::files
