/*
 * Builds offers from clipboard items and keeps them under ids for the peer to ask for. Text and
 * images become a single part held in memory; a files set becomes one position per walked entry
 * plus a JSON list. The store hands an offer a random id, clip_offer_message announces it, and
 * later requests go through find and then offer_part. Offers are shared as const, so serving one
 * needs no copy.
 */
#include "app/clipboard/offers.hpp"

#include <fmt/format.h>

#include <random>

#include "app/clipboard/encode.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/files/offer_walk.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/random.hpp"

namespace kestrune::app::clipboard {

namespace fs = std::filesystem;
namespace wire = core::service::wire;

namespace {

// One generator per thread, so stores used on different threads share no generator state. Zero is
// a possible result; OfferStore::Locked::add draws again then.
std::uint32_t offers_thread_random_u32() {
  thread_local std::mt19937 gen([] {
    std::seed_seq seq{platform::os_random().next_u64(), platform::os_random().next_u64()};
    return std::mt19937(seq);
  }());
  return static_cast<std::uint32_t>(gen());
}

SharedBytes share(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

Offer single_part_offer(std::string_view kind, std::string_view name, SharedBytes bytes) {
  Offer o;
  o.kind = std::string(kind);
  o.total = bytes->size();
  o.count = 1;
  o.parts.push_back(std::make_shared<const OfferPart>(OfferPart{std::string(name), bytes, bytes->size()}));
  return o;
}

std::string last_piece(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool fits_inline(std::string_view text) {
  // The quoted form is at least two bytes longer than the text, so this refuses nothing that could
  // fit. Plain text of 5998 bytes just fits, while 4000 line feeds do not, as each takes at least
  // two bytes when escaped.
  if (text.size() > kMaxInlineBytes) return false;  // refused before any encoding
  std::string quoted;
  quoted.reserve(text.size() + 2);
  core::json::append_quoted(quoted, text);
  return quoted.size() <= kMaxInlineBytes;
}

Result<Offer, std::string> offer_from_item(const ClipItem& item, const PathFilter& filter) {
  return std::visit(
      overloaded{
          [](const Text& t) -> Result<Offer, std::string> {
            if (t.text.size() > kMaxTextBytes) return Err(fmt::format(fmt::runtime(kTextTooLong), kMaxTextKiB));
            auto o = single_part_offer(wire::kClipKindText, kTextPartName, share(Bytes(t.text.begin(), t.text.end())));
            // The part exists even when the text also travels inline, so the offer can be served
            // either way.
            if (fits_inline(t.text)) o.text = t.text;
            return o;
          },
          [](const Image& img) -> Result<Offer, std::string> {
            auto png = encode_png(img.width, img.height, img.rgba, kMaxPngBytes);
            if (!png) return Err(std::move(png.error()));
            return single_part_offer(wire::kClipKindImage, kImagePartName, share(std::move(*png)));
          },
          [&](const Files& f) -> Result<Offer, std::string> { return build_offer(f.paths, filter); }},
      item);
}

// Entries, sources and parts run in step by position, which is also the number a peer asks for. A
// folder "docs" and a file "docs/a.txt" of 10 bytes give a null part 0, a part 1 named "a.txt",
// total 10 and count 2.
Result<Offer, std::string> build_offer(std::span<const fs::path> paths, const PathFilter& filter) {
  const core::clipboard::AcceptPath accept = filter ? core::clipboard::AcceptPath(filter)
                                                    : core::clipboard::AcceptPath([](const fs::path&) { return true; });
  auto walked = core::clipboard::collect_offer_entries(paths, accept);
  if (!walked) return Err(std::string(core::clipboard::offer_error_text(walked.error())));
  auto& w = *walked;
  if (w.skipped != 0) {
    core::log::info(kOffersLogTarget, core::clipboard::kSkippedEntriesLog, {{"skipped", w.skipped}});
  }
  const std::string manifest = core::clipboard::offer_manifest_json(w.entries);

  Offer o;
  o.kind = std::string(wire::kClipKindFiles);
  o.parts.reserve(w.entries.size());
  for (std::size_t i = 0; i < w.entries.size(); ++i) {
    const auto& e = w.entries[i];
    const auto& src = w.sources[i];
    if (src) {
      o.parts.push_back(std::make_shared<const OfferPart>(OfferPart{last_piece(e.path), *src, e.size}));
      o.total += e.size;
    } else {
      // The null keeps later files at their position in the list; leaving it out would shift every
      // following number.
      o.parts.push_back(nullptr);
    }
  }
  o.names = std::move(w.top_names);
  // Moved only after the loop, which still reads the sources and copies each path into its part.
  o.local_paths = std::move(w.sources);
  o.manifest = share(Bytes(manifest.begin(), manifest.end()));
  o.count = w.entries.size();
  return o;
}

// Gives nothing for a number past the end, for a folder, and for the list of an offer that has
// none, such as a text.
std::optional<PartLookup> offer_part(const Offer& offer, std::uint32_t index) {
  if (index == kManifestPart) {
    if (!offer.manifest) return std::nullopt;
    return PartLookup{std::string(kManifestPartName), offer.manifest, offer.manifest->size()};
  }
  if (index >= offer.parts.size() || !offer.parts[index]) return std::nullopt;
  const auto& p = *offer.parts[index];
  return PartLookup{p.name, p.source, p.size};
}

wire::ClipOffer clip_offer_message(const Offer& offer, std::uint32_t clip, bool paste) {
  wire::ClipOffer m;
  m.clip = clip;
  m.kind = offer.kind;
  m.count = static_cast<std::uint32_t>(offer.count);
  m.total = offer.total;
  m.names = offer.names;
  m.text = offer.text;
  m.paste = paste;
  return m;
}

// The clock is kept by reference and must outlive the store. An empty draw selects the thread's
// random generator.
OfferStore::OfferStore(const platform::Clock& clock, Draw draw)
    : clock_(clock), draw_(draw ? std::move(draw) : Draw(offers_thread_random_u32)) {}

std::uint32_t OfferStore::Locked::add(SharedOffer offer) {
  auto& s = store_;
  auto taken = [&](std::uint32_t id) {
    for (const auto& e : s.entries_) {
      if (e.clip == id) return true;
    }
    return false;
  };
  // Ids of expired entries not yet pruned count as taken too. A supplied draw must sooner or later
  // give a free non-zero id, or the loop below does not end.
  std::uint32_t id = s.draw_();
  while (id == 0 || taken(id)) id = s.draw_();
  const auto now = s.clock_.now();
  // Age goes first, so expired offers do not cost a live one its place. The count is then cut to
  // three from the old end, leaving room for the new offer as the fourth.
  std::erase_if(s.entries_, [&](const Entry& e) { return now - e.stored_at >= kOfferLifetime; });
  while (s.entries_.size() > kStoreMaxOffers - 1) s.entries_.pop_front();
  s.entries_.push_back({std::move(offer), id, now});
  return id;
}

SharedOffer OfferStore::Locked::find(std::uint32_t clip) const {
  const auto now = store_.clock_.now();
  for (const auto& e : store_.entries_) {
    // Pruning happens only in add, so age is tested here as well; at exactly 1800 s an offer is
    // gone by both tests. The returned pointer keeps the offer alive even if add later drops its
    // entry.
    if (e.clip == clip && now - e.stored_at < kOfferLifetime) return e.offer;
  }
  return nullptr;
}

}  // namespace kestrune::app::clipboard
