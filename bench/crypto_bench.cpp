// Seal + open of 1216-byte session payloads through SessionCipher, beside raw
// EVP ChaCha20-Poly1305 on the same buffer, and the ratio of the two.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::core::crypto;

// Each of the two benchmarks encrypts one buffer in place and decrypts it again, so every round
// hands the next one the plaintext it began with. A sequence number that rises by one per round
// gives each round its own nonce. The main function runs both in alternating rounds and turns
// their median times into throughput and a ratio.
constexpr std::size_t kPayloadLen = 1216;
constexpr const char* kOurs = "SessionCipher/seal_open";
constexpr const char* kRaw = "RawEvp/seal_open";

AeadKey key_of(std::uint8_t v) {
  AeadKey k;
  k.fill(v);
  return k;
}

void session_cipher_seal_open(benchmark::State& state) {
  HandshakeHash hash{};
  // Both ends get the same hash and keys in the same order and differ only in role, so the host
  // can open what the viewer seals.
  auto viewer = SessionCipher::from_v6(hash, key_of(1), key_of(2), Role::Initiator);
  auto host = SessionCipher::from_v6(hash, key_of(1), key_of(2), Role::Responder);
  Bytes buf(kPayloadLen, 0x5A);
  // Room for the tag is taken here, so that growing the buffer by it costs no allocation inside
  // the timed loop.
  buf.reserve(kPayloadLen + kAeadTagLen);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    seal_in_place(*viewer, seq, buf);
    if (!open(*host, seq, buf)) state.SkipWithError("open failed");
    ++seq;
    benchmark::DoNotOptimize(buf.data());
  }
  // A payload counts once per round, though it is both sealed and opened.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadLen));
}

void raw_evp_seal_open(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The cipher is bound once without a key; the calls in the loop pass a null cipher and set just
  // key and nonce, which keeps the algorithm's setup out of the timing.
  EVP_EncryptInit_ex2(enc, cipher, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, nullptr, nullptr, nullptr);
  const AeadKey key = key_of(1);
  Bytes buf(kPayloadLen, 0x5A);
  buf.reserve(kPayloadLen + kAeadTagLen);
  AeadTag tag;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    const AeadNonce nonce = payload_nonce(Role::Initiator, seq);
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), static_cast<int>(kPayloadLen));
    EVP_EncryptFinal_ex(enc, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag.data());

    EVP_DecryptInit_ex2(dec, nullptr, key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), static_cast<int>(kPayloadLen));
    // The tag has to be set before the final call, which compares it and returns 1 only on a
    // match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag.data());
    if (EVP_DecryptFinal_ex(dec, nullptr, &len) != 1) state.SkipWithError("open failed");
    ++seq;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadLen));
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_free(cipher);
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians =
      kestrune::bench::run_alternating(argc, argv, {{kOurs, session_cipher_seal_open}, {kRaw, raw_evp_seal_open}});
  auto ours_it = medians.find(kOurs);
  auto raw_it = medians.find(kRaw);
  if (ours_it != medians.end() && raw_it != medians.end()) {
    const double ours = ours_it->second;
    const double raw = raw_it->second;
    // Bytes per nanosecond times 1000 is decimal MB/s: 1216 bytes in 1000 ns give 1216 MB/s.
    auto mbps = [](double ns) { return static_cast<double>(kPayloadLen) / ns * 1e3; };
    std::printf("\nseal+open of %zu-byte payloads:\n", kPayloadLen);
    std::printf("  SessionCipher  %8.1f MB/s (%.0f ns per payload)\n", mbps(ours), ours);
    std::printf("  raw EVP        %8.1f MB/s (%.0f ns per payload)\n", mbps(raw), raw);
  }
  // At least 85 % of the raw speed.
  kestrune::bench::print_ratios({{"SessionCipher seal+open vs raw EVP", kRaw, kOurs, 0.85}}, medians);
  return 0;
}
