/*
 * Names a clipboard item's kind and reduces its content to a 64-bit hash. Each fingerprint starts
 * a fresh hasher, feeds a byte that marks the kind, then the content in a fixed form, and
 * finishes. Text has its line ends normalised and file names have invalid UTF-8 replaced on the
 * way in. Any change to what is fed, or to its order, changes the values and breaks agreement with
 * a peer that computes them the old way.
 */
#include "app/clipboard/model.hpp"

#include <bit>
#include <cstring>

#include "common/overloaded.hpp"
#include "kestrune-core/service/wire/clipboard_msgs.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::app::clipboard {

namespace {

// SipHash-1-3 over a stream fed in pieces; the result does not depend on how
// the stream is cut.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Bytes gather in tail_, lowest first, until eight make a word. Feeding "abc" leaves 0x636261
  // with tail_len_ 3; "defgh" then completes 0x6867666564636261, the same word a single feed of
  // all eight gives.
  void feed(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (tail_len_ != 0) {
      while (n > 0 && tail_len_ < 8) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
        --n;
      }
      if (tail_len_ < 8) return;
      block(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t m = 0;
      std::memcpy(&m, p, 8);
      // Words are defined as little-endian, so a big-endian host must swap to get the same hash.
      if constexpr (std::endian::native == std::endian::big) m = byteswap64(m);
      block(m);
    }
    for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
  }
  void feed(std::string_view s) { feed(s.data(), s.size()); }
  void feed_byte(unsigned char b) { feed(&b, 1); }
  void feed_u64_le(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    feed(b, 8);
  }

  // At most seven bytes wait in the tail, so the top byte is free for the length modulo 256. After
  // 't', 'h', 'i' the last word is 0x0300000000696874. It changes the state, so call it once,
  // after the last feed.
  std::uint64_t finish() {
    block(tail_ | (static_cast<std::uint64_t>(total_ & 0xff) << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t byteswap64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xff);
    return r;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void block(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned tail_len_ = 0;
  std::uint64_t total_ = 0;
};

// The text with each CR LF fed as LF, without building that text.
void feed_text(SipHash13& h, std::string_view text) {
  for (;;) {
    const auto at = text.find("\r\n");
    if (at == std::string_view::npos) break;
    h.feed(text.substr(0, at));
    h.feed_byte('\n');
    text.remove_prefix(at + 2);
  }
  h.feed(text);
}

// A local name's bytes as UTF-8, each invalid sequence fed as U+FFFD.
void feed_lossy_utf8(SipHash13& h, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    if (const std::size_t len = core::text::utf8_sequence_length(p, end); len != 0) {
      p += len;
      continue;
    }
    h.feed(run, static_cast<std::size_t>(p - run));
    h.feed(core::text::kReplacementCharacter);
    p += core::text::utf8_invalid_length(p, end);
    run = p;
  }
  h.feed(run, static_cast<std::size_t>(end - run));
}

}  // namespace

std::string_view kind_name(const ClipItem& item) {
  namespace wire = core::service::wire;
  return std::visit(overloaded{[](const Text&) { return wire::kClipKindText; },
                               [](const Image&) { return wire::kClipKindImage; },
                               [](const Files&) { return wire::kClipKindFiles; }},
                    item);
}

std::uint64_t text_fingerprint(std::string_view text) {
  SipHash13 h(0, 0);
  h.feed_byte('t');
  feed_text(h, text);
  return h.finish();
}

std::uint64_t item_fingerprint(const ClipItem& item) {
  return std::visit(overloaded{[](const Text& t) { return text_fingerprint(t.text); },
                               [](const Image& img) {
                                 SipHash13 h(0, 0);
                                 h.feed_byte('i');
                                 // The size goes in first, so that 2 by 8 and 4 by 4 pixels with
                                 // the same bytes differ.
                                 h.feed_u64_le(img.width);
                                 h.feed_u64_le(img.height);
                                 h.feed(img.rgba.data(), img.rgba.size());
                                 return h.finish();
                               },
                               [](const Files& f) {
                                 SipHash13 h(0, 0);
                                 h.feed_byte('f');
                                 for (const auto& p : f.paths) {
                                   feed_lossy_utf8(h, p.native());
                                   // The zero byte ends each path; without it "ab", "c" would hash
                                   // like "a", "bc". The order of the paths counts too.
                                   h.feed_byte(0);
                                 }
                                 return h.finish();
                               }},
                    item);
}

}  // namespace kestrune::app::clipboard
