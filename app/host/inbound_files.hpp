#pragma once
// The finishing jobs of received files: they run on the runtime's blocking
// pool with a finishing permit, wait for the transfer's writer, keep the
// file in the received-files folder and tell the pages how it went.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/files/finish.hpp"
#include "app/files/inbound_transfers.hpp"
#include "app/host/session_event.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kFileRecvEvent = "file-recv";
inline constexpr std::string_view kFileProgressEvent = "file-progress";
inline constexpr std::string_view kFileSessionKind = "file";

// Where kept files go; nothing when there is no such folder.
using ReceivedDir = std::function<std::optional<std::filesystem::path>()>;

// The kept file's path and size.
using FinishedFile = std::pair<std::filesystem::path, std::uint64_t>;

struct FileRecvEvent {
  std::string peer;
  std::string name;
  std::uint64_t bytes = 0;
  bool ok = false;
  std::uint32_t xfer_id = 0;

  // The kept file's own name when it is valid UTF-8, else `announced`.
  static FileRecvEvent create(std::string peer, std::string announced, std::uint32_t id,
                              const std::optional<FinishedFile>& result);
  bool operator==(const FileRecvEvent&) const = default;
};
// Keys in their order: peer, name, bytes, ok, xferId.
core::json::Value file_recv_json(const FileRecvEvent& event);

// Waits for the writer; its error, or the thread's end by an exception as
// "inbound file writer panicked". Without a writer left it does nothing.
Result<void, files::FileError> join_inbound_file_writer(files::InboundTransfer& transfer);

// Joins the writer and keeps the spool in the received-files folder.
std::optional<FinishedFile> finish_inbound_transfer(files::InboundTransfer& transfer, std::string_view name,
                                                    std::uint64_t total, const ReceivedDir& received_dir);

// One finishing job; it owns all of this and gives the permit back as it ends.
struct InboundFileJob {
  files::InboundTransfer transfer;
  std::string name;         // the announced (safe) name
  std::string second_name;  // the viewer's: shown when the file is not kept
  std::uint64_t total = 0;
  std::uint32_t id = 0;
  bool complete = false;
  std::string peer;
  std::uint64_t sid = 0;
  EventEmitter emit;
  ReceivedDir received_dir;
  std::optional<files::FinishPermit> permit;
};

// Both jobs' body: finishes a complete transfer and emits "file-recv"
// (showing `shown_when_lost` when the file is not kept); the event.
FileRecvEvent finish_inbound_job(InboundFileJob& job, std::string_view shown_when_lost);

// The host's: "file-recv", and a "session" event of kind "file" when kept.
void announce_inbound_file(InboundFileJob job);


}  // namespace kestrune::app::host

namespace kestrune::app::play {

// The viewer's: "file-recv" only, with the second name when not kept.
void announce_inbound_file(host::InboundFileJob job);

}  // namespace kestrune::app::play
