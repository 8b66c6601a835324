#pragma once
// Serving a part of one of this side's offers that the peer asked for with a
// ClipGet: found under the store's lock, sent as an ordinary file transfer
// under the requester's transfer id in a task of its own, and answered with
// a ClipDone when that send fails. Each transfer id is served once at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/clipboard/offers.hpp"
#include "app/file_send/routes.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::string_view kUnknownOffer = "clipboard: a ClipGet for an unknown offer";
inline constexpr std::string_view kUnknownPart = "clipboard: a ClipGet for an unknown part";
inline constexpr std::string_view kPartSendStopped = "clipboard: the send of a part stopped";
inline constexpr std::string_view kPartNotSent = "the other computer could not send the item";
inline constexpr std::string_view kFsAccessEvent = "fs-access";

// The host tells its own user which file the peer reads.
struct AccessNotice {
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  std::string peer;
  std::uint64_t sid = 0;
};

struct PartServe {
  std::shared_ptr<OfferStore> store;
  file_send::SessionSender queue;
  std::shared_ptr<std::atomic<std::uint64_t>> part_counter;  // the viewer's; may be null
  std::optional<AccessNotice> access;                       // the host's
  core::runtime::Runtime* runtime = nullptr;                // the process's when null
};

// Never waits: the send runs in a task of its own.
void serve_part_request(const PartServe& serve, std::uint32_t clip, std::uint32_t index, std::uint32_t xfer);

}  // namespace kestrune::app::clipboard
