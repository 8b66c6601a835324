#pragma once
// Items made ready to be served to the peer (numbered parts, the list of a
// files set), and one side's store of current offers to one session. The
// builders read the file system and encode images: run them on the
// blocking pool.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/clipboard/locked.hpp"
#include "app/clipboard/model.hpp"
#include "app/file_send/routes.hpp"
#include "common/result.hpp"
#include "kestrune-core/service/wire/clipboard_msgs.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::string_view kOffersLogTarget = "kestrune_app::clipboard::offers";

inline constexpr std::uint64_t kMaxTextKiB = 1024;
inline constexpr std::uint64_t kMaxTextBytes = kMaxTextKiB * 1024;
// Format of fmt: the limit in KiB.
inline constexpr std::string_view kTextTooLong = "the text is longer than {} KB";
inline constexpr std::size_t kMaxInlineBytes = 6000;
inline constexpr std::uint64_t kMaxPngBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kTextPartName = "clipboard.txt";
inline constexpr std::string_view kImagePartName = "clipboard.png";
inline constexpr std::string_view kManifestPartName = "manifest.json";
inline constexpr std::uint32_t kManifestPart = 0xFFFFFFFFu;

inline constexpr std::size_t kStoreMaxOffers = 4;
inline constexpr std::chrono::seconds kOfferLifetime{1800};

// A local file read when the part is sent, or bytes held in memory.
using PartSource = file_send::FileSource;
using SharedBytes = file_send::SharedBytes;

struct OfferPart {
  std::string name;
  PartSource source;
  std::uint64_t size = 0;
};

struct Offer {
  // Servable pieces in order; null for a folder of a files set.
  std::vector<std::shared_ptr<const OfferPart>> parts;
  std::vector<std::string> names;  // files: unique top-level names
  std::string text;                // texts that fit inline
  std::vector<std::optional<std::filesystem::path>> local_paths;  // files: one per position
  std::string kind;
  SharedBytes manifest;  // files only
  std::uint64_t total = 0;
  std::uint64_t count = 0;
};
using SharedOffer = std::shared_ptr<const Offer>;

// True keeps the path.
using PathFilter = std::function<bool(const std::filesystem::path&)>;

// At most 6000 bytes, also as a JSON string with its quotes and escapes.
bool fits_inline(std::string_view text);

Result<Offer, std::string> offer_from_item(const ClipItem& item, const PathFilter& filter);
Result<Offer, std::string> build_offer(std::span<const std::filesystem::path> paths, const PathFilter& filter);

struct PartLookup {
  std::string name;
  PartSource source;
  std::uint64_t size = 0;
};
// Positions 0 to n-1, or kManifestPart for a files set's list.
std::optional<PartLookup> offer_part(const Offer& offer, std::uint32_t index);

core::service::wire::ClipOffer clip_offer_message(const Offer& offer, std::uint32_t clip, bool paste);

// One side's current offers to one session: at most four, each found for
// 1800 s, under random non-zero ids unique in the store.
class OfferStore {
 public:
  struct Entry {
    SharedOffer offer;
    std::uint32_t clip = 0;
    platform::MonoTime stored_at{};
  };
  using Draw = std::function<std::uint32_t()>;

  explicit OfferStore(const platform::Clock& clock = platform::system_clock(), Draw draw = {});

  // What the lock guards; reached only through `with`.
  class Locked {
   public:
    // Prunes by age, then by count, then stores the offer under a new id.
    std::uint32_t add(SharedOffer offer);
    // The oldest entry under that id still young enough.
    SharedOffer find(std::uint32_t clip) const;
    std::deque<Entry>& entries() { return store_.entries_; }
    // Transfer ids of parts being served now.
    std::unordered_set<std::uint32_t>& serving() { return store_.serving_; }

   private:
    friend class OfferStore;
    explicit Locked(OfferStore& store) : store_(store) {}
    OfferStore& store_;
  };

  // Runs `f(Locked&)` under the store's lock; nothing may wait inside.
  template <class F>
  decltype(auto) with(F&& f) {
    return with_lock(mu_, "offer store", [&]() -> decltype(auto) {
      Locked locked(*this);
      return f(locked);
    });
  }
  std::uint32_t add(SharedOffer offer) {
    return with([&](Locked& l) { return l.add(std::move(offer)); });
  }
  SharedOffer find(std::uint32_t clip) {
    return with([&](Locked& l) { return l.find(clip); });
  }

 private:
  const platform::Clock& clock_;
  Draw draw_;
  std::mutex mu_;
  std::deque<Entry> entries_;               // oldest first
  std::unordered_set<std::uint32_t> serving_;
};

}  // namespace kestrune::app::clipboard
