/*
 * Moves received buffers from a queue into a temporary file on a writer thread. The loop makes the
 * file at the first buffer, gathers small chunks in memory, writes them out before they would
 * overflow, and returns the open spool once the queue ends. The capacity of each buffer taken is
 * given back to the shared queued counter, on failure paths too. The file is deleted with the
 * spool that owns it, so whoever receives the spool must keep it as long as the bytes are needed.
 */
#include "app/files/transfer_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/files/transfer_dir.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/files.hpp"

namespace kestrune::app::files {

namespace log = core::log;

TransferSpool::TransferSpool(std::filesystem::path path, int fd, std::shared_ptr<SpoolBudget> budget)
    : path_(std::move(path)), fd_(fd), budget_(std::move(budget)) {
  buffer_.reserve(kSpoolBufferBytes);
}

TransferSpool::TransferSpool(TransferSpool&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      failed_(other.failed_),
      budget_(std::move(other.budget_)) {
  // A moved-from path has an unspecified value; cleared, it keeps the source's destructor from
  // deleting the file that now belongs here.
  other.path_.clear();
}

TransferSpool& TransferSpool::operator=(TransferSpool&& other) noexcept {
  if (this != &other) {
    // The old file must be closed and deleted before its descriptor and path are overwritten, or
    // nothing would refer to them any more.
    let_go();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    failed_ = other.failed_;
    budget_ = std::move(other.budget_);
  }
  return *this;
}

TransferSpool::~TransferSpool() { let_go(); }

void TransferSpool::let_go() {
  if (fd_ >= 0) {
    if (!failed_) (void)flush();
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) platform::remove_quietly(path_);
  path_.clear();
  budget_.reset();
}

Result<void, std::error_code> TransferSpool::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return err(std::error_code(errno, std::system_category()));
    }
    // A write may take only part: 3000 of 8192 bytes leaves 5192 for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::error_code> TransferSpool::append(std::span<const std::uint8_t> bytes) {
  // With 8000 bytes held, a 300-byte chunk would make 8300, over 8192, so the 8000 go out first.
  // This also keeps the order when a large chunk bypasses the buffer below.
  if (buffer_.size() + bytes.size() > kSpoolBufferBytes) {
    if (auto f = flush(); !f) return f;
  }
  if (bytes.size() >= kSpoolBufferBytes) return write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, std::error_code> TransferSpool::flush() {
  if (buffer_.empty()) return {};
  auto wrote = write_all(buffer_);
  // Cleared after a failed write too, so a part that already reached the file is not written
  // twice.
  buffer_.clear();
  return wrote;
}

namespace {

FileError spool_failed(std::error_code ec, std::string text = {}) {
  FileError e = FileError::system(ec);
  if (!text.empty()) e.message = std::move(text);
  log::warn(kLogTarget, kSpoolWriteFailed, {{"e", e.message}});
  return e;
}

}  // namespace

Result<TransferSpool, FileError> spool_writer_main(ChunkReceiver queue, std::shared_ptr<std::atomic<bool>> cancel,
                                                   std::shared_ptr<SpoolBudget> budget, const SpoolSetup& setup) {
  auto& queued = inbound_counters().queued;
  std::optional<TransferSpool> spool;
  while (true) {
    if (setup.before_take) setup.before_take();
    auto buffer = queue.take();
    if (!buffer) break;
    const auto size = buffer->capacity();
    if (cancel->load()) {
      buffer.reset();
      give_back(queued, size);
      break;
    }
    if (!spool) {
      auto* folder = setup.folder ? setup.folder.get() : &transfer_folder();
      auto made = create_temp_file(kSpoolPrefix, kSpoolExtension, *folder);
      if (!made) {
        give_back(queued, size);
        return Err(spool_failed(made.error().code, made.error().message()));
      }
      const int fd = ::open(made->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        const std::error_code ec(errno, std::system_category());
        platform::remove_quietly(*made);
        give_back(queued, size);
        return Err(spool_failed(ec));
      }
      spool.emplace(*made, fd, budget);
    }
    auto wrote = spool->append(*buffer);
    // The memory is freed before the counter drops, so the counter does not fall while the buffer
    // is still held.
    buffer.reset();
    give_back(queued, size);
    if (!wrote) {
      // The space goes back before the session can see the queue closed.
      spool.reset();
      queue.close();
      return Err(spool_failed(wrote.error()));
    }
  }
  queue.close();
  // Asked again because a cancel may come after the last buffer; returning here destroys the spool
  // and with it the file.
  if (cancel->load()) return Err(FileError::other(kTransferCanceled));
  if (!spool) return Err(FileError::other(kMissingSpool));
  if (auto flushed = spool->flush(); !flushed) {
    spool.reset();
    return Err(spool_failed(flushed.error()));
  }
  return std::move(*spool);
}

}  // namespace kestrune::app::files
