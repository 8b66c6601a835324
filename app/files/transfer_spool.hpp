#pragma once
// A transfer's spool file and the writer thread that fills it: chunks are
// appended in the order they were handed over, through a small buffer, so
// the disk sees one sequential write stream per transfer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/files/chunk_queue.hpp"
#include "app/files/file_error.hpp"
#include "app/files/inbound_budget.hpp"
#include "app/process/private_tmp.hpp"
#include "common/result.hpp"

namespace kestrune::app::files {

inline constexpr std::string_view kSpoolPrefix = "receive";
inline constexpr std::string_view kSpoolExtension = "part";
inline constexpr std::size_t kSpoolBufferBytes = 8192;

inline constexpr std::string_view kTransferCanceled = "transfer canceled";
inline constexpr std::string_view kMissingSpool = "missing transfer spool";
inline constexpr std::string_view kSpoolWriteFailed = "file receive: the spool could not be written";

// The open spool file. Letting go of it flushes (unless a write failed),
// closes and deletes the file, and drops its budget reference.
class TransferSpool {
 public:
  TransferSpool(std::filesystem::path path, int fd, std::shared_ptr<SpoolBudget> budget);
  TransferSpool(TransferSpool&& other) noexcept;
  TransferSpool& operator=(TransferSpool&& other) noexcept;
  TransferSpool(const TransferSpool&) = delete;
  TransferSpool& operator=(const TransferSpool&) = delete;
  ~TransferSpool();

  Result<void, std::error_code> append(std::span<const std::uint8_t> bytes);
  Result<void, std::error_code> flush();

  const std::filesystem::path& path() const { return path_; }
  // Open for reading and writing; -1 once let go of.
  int fd() const { return fd_; }

 private:
  void let_go();
  Result<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  bool failed_ = false;  // a write failed; the buffer is not flushed again
  std::shared_ptr<SpoolBudget> budget_;
};

// Where and how writer threads make their spools.
struct SpoolSetup {
  // The transfer folder when null; shared, because a writer let go of may
  // still make its spool after its session is gone.
  std::shared_ptr<private_tmp::Folder> folder;
  // Called by the writer thread before it waits for each buffer (a test holds it here).
  std::function<void()> before_take;
};

// The body of a transfer's writer thread.
Result<TransferSpool, FileError> spool_writer_main(ChunkReceiver queue, std::shared_ptr<std::atomic<bool>> cancel,
                                                   std::shared_ptr<SpoolBudget> budget, const SpoolSetup& setup);

// What the writer thread leaves for its joiner.
struct WriterOutcome {
  std::mutex mu;  // guards both; held to store or take the result
  std::optional<Result<TransferSpool, FileError>> result;
  bool panicked = false;
};

}  // namespace kestrune::app::files
