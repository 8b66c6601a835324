#pragma once
// Finishing a complete inbound transfer: its chunks copied in index order
// from the spool into a file under a free name in the destination folder.
// Every name is taken by creating the file as new, never through a link, so
// a finished file never replaces an existing one and concurrent finishes
// into one folder cannot collide. A failed finish leaves nothing behind.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string_view>
#include <utility>

#include "app/files/chunk_index.hpp"
#include "app/files/inbound_transfers.hpp"

namespace kestrune::app::files {

inline constexpr std::ptrdiff_t kFinishPermits = 64;
inline constexpr std::string_view kPartExtension = ".part";
inline constexpr std::string_view kStoreFailed = "file receive: the file could not be stored";
inline constexpr std::string_view kNotAFileName = "not a plain file name";
inline constexpr std::string_view kSpoolEndedEarly = "the spool file ended early";

// One of the process's finishing permits, given back when it goes.
class FinishPermit {
 public:
  explicit FinishPermit(std::counting_semaphore<kFinishPermits>& pool) : pool_(&pool) {}
  FinishPermit(FinishPermit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  FinishPermit& operator=(FinishPermit&&) = delete;
  FinishPermit(const FinishPermit&) = delete;
  ~FinishPermit() {
    if (pool_) pool_->release();
  }

 private:
  std::counting_semaphore<kFinishPermits>* pool_;
};

class FinishPermits {
 public:
  FinishPermits() : pool_(kFinishPermits) {}
  // Never waits: nothing when all are taken.
  std::optional<FinishPermit> try_take() {
    if (!pool_.try_acquire()) return std::nullopt;
    return FinishPermit(pool_);
  }

 private:
  std::counting_semaphore<kFinishPermits> pool_;
};

FinishPermits& finish_permits();

// Numbers the temporary files of finishes; only ever increased.
std::atomic<std::uint64_t>& finish_counter();

// What a finish reads: the chunk index in ascending order and the spool file
// (none when the transfer never had one). Borrowed from the transfer, which
// outlives the finish.
struct SpoolReader {
  const ChunkIndex* chunks = nullptr;
  int spool_fd = -1;
};
SpoolReader spool_reader(const InboundTransfer& transfer);

// Stem and extension as a free name is made of them: "report.tar.gz" gives
// ("report.tar", ".gz"); ".profile" and "README" keep their whole name.
std::pair<std::string_view, std::string_view> split_name(std::string_view name);

// The finished file's path, or nothing (the reason is logged).
std::optional<std::filesystem::path> finish_inbound_file(const std::filesystem::path& folder, std::string_view name,
                                                         const SpoolReader& reader);

template <class T>
std::optional<std::pair<std::filesystem::path, T>> finish_inbound_file(const std::filesystem::path& folder,
                                                                       std::string_view name,
                                                                       const SpoolReader& reader, T caller_value) {
  auto path = finish_inbound_file(folder, name, reader);
  if (!path) return std::nullopt;
  return std::pair<std::filesystem::path, T>(std::move(*path), std::move(caller_value));
}

}  // namespace kestrune::app::files
