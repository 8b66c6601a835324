/*
 * Turns an inbound transfer that has ended into a kept file and an event for the pages. Both
 * announce functions own their job and share one body, which joins the writer, checks the byte
 * count, stores the spool in the folder and emits the outcome. A failed step ends in an event with
 * ok false, so the pages learn of the loss but not its cause.
 */
#include "app/host/inbound_files.hpp"

#include <system_error>

#include "kestrune-core/text/text.hpp"

namespace kestrune::app::host {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kReceivedFolderName = "Kestrune Received";

// A file kept as "a.txt" with 2048 bytes reads "a.txt · 2048 B".
std::string size_detail(std::string_view name, std::uint64_t size) {
  return std::string(name) + " \u00b7 " + std::to_string(size) + " B";
}

}  // namespace

FileRecvEvent finish_inbound_job(InboundFileJob& job, std::string_view shown_when_lost) {
  std::optional<FinishedFile> result;
  // An incomplete transfer skips joining and storing, yet its event is still emitted below, with
  // ok false and 0 bytes.
  if (job.complete) result = finish_inbound_transfer(job.transfer, job.name, job.total, job.received_dir);
  auto event = FileRecvEvent::create(job.peer, std::string(shown_when_lost), job.id, result);
  if (job.emit) job.emit(kFileRecvEvent, file_recv_json(event));
  return event;
}

FileRecvEvent FileRecvEvent::create(std::string peer, std::string announced, std::uint32_t id,
                                    const std::optional<FinishedFile>& result) {
  FileRecvEvent event;
  event.peer = std::move(peer);
  event.xfer_id = id;
  event.name = std::move(announced);
  if (result) {
    event.ok = true;
    event.bytes = result->second;
    // Taken from the path, since the name on disk may differ from the announced one.
    const auto kept = result->first.filename().string();
    if (core::text::is_valid_utf8(kept)) event.name = kept;
  }
  return event;
}

core::json::Value file_recv_json(const FileRecvEvent& event) {
  core::json::Value::Object o;
  o.push_back({"peer", event.peer});
  o.push_back({"name", event.name});
  o.push_back({"bytes", event.bytes});
  o.push_back({"ok", event.ok});
  o.push_back({"xferId", static_cast<std::uint64_t>(event.xfer_id)});
  return core::json::Value(std::move(o));
}

Result<void, files::FileError> join_inbound_file_writer(files::InboundTransfer& transfer) {
  return files::join_writer(transfer);
}

std::optional<FinishedFile> finish_inbound_transfer(files::InboundTransfer& transfer, std::string_view name,
                                                    std::uint64_t total, const ReceivedDir& received_dir) {
  // The join must come first: until the writer has ended, the spool and its stored count may still
  // change.
  if (!join_inbound_file_writer(transfer)) return std::nullopt;
  auto folder = received_dir ? received_dir() : std::nullopt;
  if (!folder) return std::nullopt;
  std::error_code ec;
  stdfs::create_directories(*folder, ec);
  if (ec) return std::nullopt;
  // The bytes held are the file; a count that differs is not this file.
  if (transfer.stored != total) return std::nullopt;
  return files::finish_inbound_file(*folder, name, files::spool_reader(transfer), transfer.stored);
}

void announce_inbound_file(InboundFileJob job) {
  // The announced name serves as the fallback here; the session event below follows only when the
  // file was kept.
  const auto event = finish_inbound_job(job, job.name);
  if (event.ok) {
    emit_session_event(job.emit, SessionEvent{std::string(kFileSessionKind), job.peer, job.sid,
                                              size_detail(event.name, event.bytes)});
  }
  // The transfer (its spool with it) and then the permit go as the job ends.
}

}  // namespace kestrune::app::host

namespace kestrune::app::play {

void announce_inbound_file(host::InboundFileJob job) {
  // Copied before the job runs; a kept file's own valid name still replaces it in the event.
  const std::string shown = job.second_name.empty() ? job.name : job.second_name;
  (void)host::finish_inbound_job(job, shown);
}

}  // namespace kestrune::app::play
