#include <gtest/gtest.h>

#include "app/account/device_registration.hpp"
#include "app/account/key_proof.hpp"
#include "app/account/relay_access.hpp"
#include "common/bytes.hpp"
#include "common/testing/process.hpp"
#include "device_identity_support.hpp"
#include "kestrune-core/crypto/identity.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
namespace crypto = core::crypto;

crypto::X25519Key filled(std::uint8_t b) {
  crypto::X25519Key k{};
  k.fill(b);
  return k;
}

json::Value challenge_answer(std::string server_key, std::string challenge) {
  json::Value v = json::Value::object();
  v.set("server_key", std::move(server_key));
  v.set("challenge", std::move(challenge));
  return v;
}

TEST(KeyProof, ServerKeyAndChallengeForms) {
  const auto secret = filled(7);
  const std::string server_hex = to_hex(crypto::x25519_public(filled(9)));
  std::string upper = server_hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto reference = sign_key_proof(secret, challenge_answer(server_hex, "c-1"), kDeviceProofContext);
  ASSERT_TRUE(reference);

  struct Case {
    const char* what;
    std::string server_key;
    std::string challenge;
    bool proof;
  };
  // A key is 64 hex digits, 32 bytes. 62 and 66 digits decode to whole bytes, 31 and 33, so only a
  // length check stops them; 63 and 65 leave half a byte over. The g case has the right length and
  // one bad digit. A challenge of blanks is empty once trimmed and is refused.
  const std::vector<Case> cases = {
      {"leading space, trailing newline", " " + server_hex + "\n", "c-1", true},
      {"upper-case digits", upper, "c-1", true},
      {"challenge padded", server_hex, "  c-1\t", true},
      {"62 digits", server_hex.substr(0, 62), "c-1", false},
      {"63 digits", server_hex.substr(0, 63), "c-1", false},
      {"65 digits", server_hex + "a", "c-1", false},
      {"66 digits", server_hex + "ab", "c-1", false},
      {"a g", "g" + server_hex.substr(1), "c-1", false},
      {"blank challenge", server_hex, "   ", false},
      {"empty challenge", server_hex, "", false},
      {"all-zero key", std::string(64, '0'), "c-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = sign_key_proof(secret, challenge_answer(c.server_key, c.challenge), kDeviceProofContext);
    ASSERT_EQ(p.has_value(), c.proof);
    if (c.proof) {
      // The whole object is compared, challenge included, so a padded challenge is trimmed before
      // it is signed and sent back.
      EXPECT_EQ(*p, *reference);
    }
  }

  // Not strings at all.
  json::Value numbers = json::Value::object();
  // A member of another type, or none at all, must give no proof rather than a crash or a proof
  // over an empty text.
  numbers.set("server_key", 5);
  numbers.set("challenge", "c-1");
  EXPECT_FALSE(sign_key_proof(secret, numbers, kDeviceProofContext));
  EXPECT_FALSE(sign_key_proof(secret, json::Value::object(), kDeviceProofContext));

  const std::string mac = *reference->find("mac")->if_string();
  // HMAC-SHA256 gives 32 bytes, 256 bits; at 6 bits a character that takes 43 characters, and the
  // padding is dropped. The URL-safe alphabet has - and _ in place of + and /.
  EXPECT_EQ(mac.size(), 43u);
  EXPECT_EQ(mac.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(*reference->find("challenge")->if_string(), "c-1");
  // Only the context changes here, so equal MACs would mean that a proof made for one purpose also
  // passes for another.
  for (std::string_view other : {kRelayKeyProofContext, kRelayGuestProofContext}) {
    auto p = sign_key_proof(secret, challenge_answer(server_hex, "c-1"), other);
    ASSERT_TRUE(p);
    EXPECT_NE(*p->find("mac"), *reference->find("mac")) << other;
  }
}

// The label and the message layout, computed by code other than ours.
TEST(KeyProof, MatchesAnIndependentComputation) {
  if (kestrune::testing::run_shell("python3 -c 'import cryptography.hazmat.primitives.asymmetric.x25519' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3 with the cryptography module is not installed (scripts/setup installs it)";
  // The same byte is written out in the script's from_private_bytes call; change both together.
  const auto secret = filled(0x21);
  const std::string server_hex = to_hex(crypto::x25519_public(filled(0x42)));
  const std::string dir = kestrune::testing::scratch_dir("key-proof-python");
  const std::string script = dir + "/proof.py";
  // The script's msg line fixes the layout: label, context and challenge as text, each followed by
  // a zero byte, then the 32 raw bytes of the public key. The raw string hands \0 to Python as
  // written.
  kestrune::testing::write_file(script, R"(import base64, hashlib, hmac, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives import serialization
secret = X25519PrivateKey.from_private_bytes(bytes([0x21]) * 32)
server = X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))
shared = secret.exchange(server)
public = secret.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
msg = b"kestrune-key-proof-v1" + b"\0" + sys.argv[2].encode() + b"\0" + sys.argv[3].encode() + b"\0" + public
mac = hmac.new(shared, msg, hashlib.sha256).digest()
print(base64.urlsafe_b64encode(mac).decode().rstrip("="))
)");
  const std::string out = dir + "/out.txt";
  // The relay-key argument has to be the text of kRelayKeyProofContext, or the two MACs differ.
  ASSERT_EQ(kestrune::testing::run_shell("timeout 10 python3 " + script + " " + server_hex + " relay-key chal-xyz > " + out), 0);
  std::string expected = kestrune::testing::read_file(out);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  const auto p = sign_key_proof(secret, challenge_answer(server_hex, "chal-xyz"), kRelayKeyProofContext);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->find("mac")->if_string(), expected);
}

class KeyProofStandin : public DeviceIdentityFixture {};

TEST_F(KeyProofStandin, TheServerAcceptsOurProofsAndRefusesATamperedOne) {
  script("require-proof true\nrelay-address relay.test:21116\n");
  use_session(sign_up("p@x.test"));
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  auto puts = requests_to(kDevicesCurrentPath);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].proof, standin::ProofVerdict::Valid);
  EXPECT_EQ(body_of(puts[0]).find("public_key")->if_string()->size(), 64u);
  EXPECT_EQ(*body_of(puts[0]).find("public_key")->if_string(), identity_public_hex(app_));

  auto grant = run(fetch_relay_access(app_, true));
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_EQ(requests_to(kRelayKeyPath).back().proof, standin::ProofVerdict::Valid);

  // A proof for another context than the request's is refused.
  auto wrong = run(key_proof(app_, std::string(kRelayGuestProofContext)));
  // This proof is correctly signed, but for the guest context; the 403 shows that the server
  // checks it against the context of the path it arrives on.
  ASSERT_TRUE(wrong);
  json::Value body = json::Value::object();
  body.set("proof", *wrong);
  auto refused = run(request(app_, "POST", std::string(kRelayKeyPath), body));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 403);
}

TEST_F(KeyProofStandin, AnUnusableChallengeSendsTheRecordWithoutProof) {
  for (const char* answer : {R"(json {"server_key":"abc","challenge":"c"})",
                             R"(json {"server_key":"0000000000000000000000000000000000000000000000000000000000000000","challenge":"c"})"}) {
    SCOPED_TRACE(answer);
    standin_->clear_log();
    script(std::string("answer GET /v1/proof/challenge 0 200 ") + answer + "\n");
    use_session(sign_up(std::string("u") + std::to_string(reads_.load()) + "@x.test"));
    ASSERT_TRUE(run(register_device(app_, true)).ok());
    auto puts = requests_to(kDevicesCurrentPath);
    // The record goes out exactly once and without the member, so an unusable challenge neither
    // blocks registration nor puts an empty proof in the body.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(body_of(puts[0]).find("proof"), nullptr);
  }
  // A failed challenge request: no proof, and the record still goes.
  standin_->clear_log();
  script("answer GET /v1/proof/challenge 0 500 json {}\n");
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  ASSERT_EQ(requests_to(kDevicesCurrentPath).size(), 1u);
  EXPECT_EQ(body_of(requests_to(kDevicesCurrentPath)[0]).find("proof"), nullptr);
}

}  // namespace
}  // namespace kestrune::app::account::testing
