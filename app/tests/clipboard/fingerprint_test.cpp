// Item fingerprints: checked against an independent SipHash-1-3 (OpenSSL's
// MAC with a zero key) over the byte streams both sides must agree on.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/clipboard/model.hpp"

namespace kestrune::app::clipboard {
namespace {

// SipHash-1-3, zero key, 8-byte result, read little-endian.
std::uint64_t fingerprint_test_openssl(const std::string& stream) {
  // The fetched MAC and its context are both owned here, and each is freed below once the result
  // has been copied to `out`.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) ADD_FAILURE() << "OpenSSL has no SIPHASH MAC";
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 8;
  // Each parameter holds the address of its variable, so `size`, `c_rounds` and `d_rounds` must
  // stay alive until the init call has read them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  const unsigned char key[16] = {};
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(stream.data()), stream.size()), 1);
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
  EXPECT_EQ(out_len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // Starting at `out[7]` makes `out[0]` the lowest byte: the output 01 00 00 00 00 00 00 00 reads
  // as 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

// Shifting puts the low byte first whatever the machine's own byte order: 2 becomes the byte 02
// and then seven zero bytes.
std::string fingerprint_test_le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(ClipFingerprint, TextsHashTheirLineEndingsFolded) {
  struct Case {
    std::string text;
    std::string stream;  // after the kind byte
  };
  // A CR goes only when an LF follows it directly, and the result is not folded again: "\r\r\n\n"
  // loses its second CR and keeps "\r\n\n".
  const std::vector<Case> cases = {
      {"", ""},
      {"a\r\nb", "a\nb"},
      {"a\nb", "a\nb"},
      {"a\rb", "a\rb"},
      {"\r\n", "\n"},
      {"\r\r\n\n", "\r\n\n"},
      {"x\r", "x\r"},
      {"\r\n\r\n\r\n", "\n\n\n"},
      {"seven!\r\n", "seven!\n"},           // the fold at a block edge
      {"exactly8\r\nmore text", "exactly8\nmore text"},
      {std::string(1000, 'q') + "\r\n" + std::string(7, 'z'), std::string(1000, 'q') + "\n" + std::string(7, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // The kind byte counts towards the 8-byte blocks. In "seven!\r\n" the CR would be the eighth
    // byte, and after the fold the LF takes that place.
    EXPECT_EQ(text_fingerprint(c.text), fingerprint_test_openssl("t" + c.stream));
    EXPECT_EQ(item_fingerprint(Text{c.text}), text_fingerprint(c.text));
  }
  EXPECT_EQ(text_fingerprint("a\r\nb"), text_fingerprint("a\nb"));
  EXPECT_NE(text_fingerprint("a\rb"), text_fingerprint("a\nb"));
}

TEST(ClipFingerprint, EveryLengthMatchesTheYardstick) {
  // Lengths 0 to 70 cross every tail length and several blocks.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string text;
    // About half the characters are letters and the rest CR or LF, so pairs, lone CRs and runs
    // fall at many offsets. The fixed seed repeats the same texts on each run.
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(rng() % 2 ? 'a' + rng() % 26 : "\r\n"[rng() % 2]));
    std::string folded;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // This looks at the next input character, not at the folded output, so "\r\r\n" becomes
      // "\r\n" here too.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      folded.push_back(text[i]);
    }
    ASSERT_EQ(text_fingerprint(text), fingerprint_test_openssl("t" + folded)) << n;
  }
}

TEST(ClipFingerprint, ImagesAndFilesHashTheirKindSizesAndOrder) {
  const Image img{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1};
  // The stream is the kind byte, width and height as 8 little-endian bytes each, then the raw
  // pixels; 2×1 pixels at 4 bytes make the 8 bytes.
  EXPECT_EQ(item_fingerprint(img),
            fingerprint_test_openssl("i" + fingerprint_test_le64(2) + fingerprint_test_le64(1) +
                                     std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
  // Same pixels, other shape.
  EXPECT_NE(item_fingerprint(img), item_fingerprint(Image{img.rgba, 1, 2}));

  const Files ab{{"/home/u/a.txt", "/home/u/b"}};
  // The explicit length keeps the NUL after each path: 1 + 13 + 1 + 9 + 1 = 25 bytes.
  EXPECT_EQ(item_fingerprint(ab), fingerprint_test_openssl(std::string("f/home/u/a.txt\0/home/u/b\0", 25)));
  EXPECT_NE(item_fingerprint(ab), item_fingerprint(Files{{"/home/u/b", "/home/u/a.txt"}}));
  // A name that is not UTF-8 hashes as U+FFFD; the path itself keeps its byte.
  const Files odd{{std::filesystem::path(std::string("/tmp/x\xff" "y"))}};
  EXPECT_EQ(odd.paths[0].native().size(), 8u);
  // The one bad byte becomes three: 1 + 6 + 3 + 1 + 1 = 12 bytes with the kind and the NUL.
  EXPECT_EQ(item_fingerprint(odd), fingerprint_test_openssl(std::string("f/tmp/x\xef\xbf\xbdy\0", 12)));

  // The kind byte keeps equal payloads apart.
  EXPECT_NE(item_fingerprint(Text{"abc"}), item_fingerprint(Files{{"abc"}}));
  // With nothing after the kind byte, "t" and "f" alone must still give different hashes.
  EXPECT_NE(item_fingerprint(Text{""}), item_fingerprint(Files{}));
  EXPECT_NE(item_fingerprint(Files{}), item_fingerprint(Image{}));
  EXPECT_EQ(kind_name(Text{}), "text");
  EXPECT_EQ(kind_name(Image{}), "image");
  EXPECT_EQ(kind_name(Files{}), "files");
}

}  // namespace
}  // namespace kestrune::app::clipboard
