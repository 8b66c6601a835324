/*
 * Checks the sealed vault records at several levels. A password wraps a vault key into a key
 * record through PBKDF2-SHA256 and XChaCha20-Poly1305, and that vault key then seals the map of
 * saved entries into an items record. Helpers build and open records straight from the crypto
 * primitives, so the product's writer and reader are not tested against each other alone. Tables
 * of altered records fix which inputs are refused and with which error. The last tests run the
 * same work as jobs on the runtime and exchange records with a Python script.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <filesystem>
#include <string>

#include "app/account/vault/jobs.hpp"
#include "app/account/vault/records.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/entries.hpp"
#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/crypto/xchacha.hpp"
#include "support/env.hpp"

namespace kestrune::app::account::vault {
namespace {

namespace json = core::json;
namespace crypto = core::crypto;
using peer_passwords::Entry;
using peer_passwords::Store;

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// a null value.
json::Value vrec_parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Fills the key with consecutive bytes, so vrec_key(3) is 3, 4, 5 and so on while vrec_key(4) is
// 4, 5, 6. Keys with different starts differ in each byte, and a failed comparison is easy to
// read.
VaultKey vrec_key(std::uint8_t first) {
  VaultKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// A constant nonce gives the same record for the same inputs on each run. The product's own wraps
// must differ from one another, which WrapUnwrapAndTheWrittenForm checks.
crypto::XNonce vrec_nonce(std::uint8_t fill) {
  crypto::XNonce n{};
  n.fill(fill);
  return n;
}

// A key record made here from the primitives, not by wrap_key.
json::Value vrec_key_record(std::string_view password, ByteView plain_key, std::uint32_t iterations, ByteView salt,
                            std::string_view label = kKeyLabel) {
  crypto::AeadKey wrapping{};
  // The size of the wrapping array decides how many bytes are derived, so no length is passed.
  crypto::pbkdf2_hmac_sha256(as_bytes(password), salt, iterations, wrapping);
  const auto nonce = vrec_nonce(7);
  // The label goes in as associated data: the tag covers it, but the record does not carry it.
  // Passing another label therefore gives a record that looks right and still fails to open.
  const Bytes sealed = crypto::xchacha20poly1305_seal(wrapping, nonce, as_bytes(label), plain_key);
  json::Value v = json::Value::object();
  v.set("v", 1);
  v.set("kdf", "pbkdf2-sha256");
  v.set("iterations", iterations);
  v.set("salt", to_base64(salt));
  v.set("nonce", to_base64(nonce));
  v.set("key", to_base64(sealed));
  return v;
}

// Seals the given text as it stands, without parsing it. That lets tests put broken JSON,
// duplicate names or a bare number behind a valid tag, which seal_items cannot produce from a
// Store.
json::Value vrec_items_record(const VaultKey& key, std::string_view document, std::string_view label = kItemsLabel) {
  const auto nonce = vrec_nonce(9);
  const Bytes sealed = crypto::xchacha20poly1305_seal(key, nonce, as_bytes(label), as_bytes(document));
  json::Value v = json::Value::object();
  v.set("v", 1);
  v.set("nonce", to_base64(nonce));
  v.set("data", to_base64(sealed));
  return v;
}

// Returns the decrypted text before any JSON reading, so a test can compare the exact bytes that
// seal_items wrote. A record that cannot be read or opened marks a failure and yields an empty
// string.
std::string vrec_document(const VaultKey& key, const json::Value& record) {
  auto r = read_items_record(record);
  EXPECT_TRUE(r);
  if (!r) return {};
  crypto::XNonce n{};
  // The target is a fixed array of 24 bytes. A longer nonce would run past its end and a shorter
  // one would leave zeros behind, so pass only records with a full nonce.
  std::copy(r->nonce.begin(), r->nonce.end(), n.begin());
  auto opened = crypto::xchacha20poly1305_open(key, n, as_bytes(kItemsLabel), r->data);
  EXPECT_TRUE(opened);
  return opened ? std::string(opened->begin(), opened->end()) : std::string();
}

// Both labels are associated data, so the tags depend on each of their bytes. The Python script
// further down spells out the same two texts and has to match them.
TEST(VaultRecords, LabelsAreFixedBytes) {
  // Changing either makes every stored record unreadable.
  EXPECT_EQ(to_hex(as_bytes(kKeyLabel)), "6b65737472756e652d7661756c742d6b65792d7631");
  EXPECT_EQ(kKeyLabel.size(), 21u);
  EXPECT_EQ(to_hex(as_bytes(kItemsLabel)), "6b65737472756e652d7661756c742d6974656d732d7631");
  EXPECT_EQ(kItemsLabel.size(), 23u);
}

TEST(VaultRecords, WrapUnwrapAndTheWrittenForm) {
  const VaultKey key = vrec_key(1);
  const json::Value a = wrap_key("correct horse", key);
  const std::string text = a.to_text();
  // Keys in byte order, the sizes of the table.
  const auto ra = read_key_record(a);
  ASSERT_TRUE(ra);
  // Salt, nonce and sealed key are random, so only the fixed text around them can be compared: the
  // front, one seam in the middle and the end.
  EXPECT_TRUE(text.starts_with(R"({"iterations":600000,"kdf":"pbkdf2-sha256","key":")")) << text;
  EXPECT_NE(text.find(R"(","nonce":")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(","v":1})")) << text;
  // Padded base64 writes 4 characters for each 3 bytes or part of them. A salt of 16 bytes gives
  // 24 characters, a nonce of 24 bytes gives 32, and the 32-byte key with its 16-byte tag makes 48
  // bytes and so 64 characters.
  EXPECT_EQ(a.find("salt")->if_string()->size(), 24u);
  EXPECT_EQ(a.find("nonce")->if_string()->size(), 32u);
  EXPECT_EQ(a.find("key")->if_string()->size(), 64u);
  EXPECT_EQ(text.find(to_hex(key)), std::string::npos);

  auto back = unwrap_key("correct horse", a);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), key);
  // One changed letter derives another wrapping key, so the tag does not verify. The record itself
  // is well formed, hence Mismatch and not Format.
  auto wrong = unwrap_key("correct horsf", a);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), UnwrapError::Mismatch);

  // A second wrap of the same key: new salt, nonce and sealed key.
  const json::Value b = wrap_key("correct horse", key);
  // The other members, v, kdf and iterations, are the same in each wrap and are left out here.
  for (const char* k : {"salt", "nonce", "key"}) EXPECT_NE(*a.find(k), *b.find(k)) << k;

  // Rewrap: the same key under the new password only.
  auto re = rewrap_key("correct horse", "battery staple", a);
  ASSERT_TRUE(re);
  EXPECT_NE(*re->find("salt"), *a.find("salt"));
  EXPECT_EQ(unwrap_key("battery staple", *re).value(), key);
  EXPECT_EQ(unwrap_key("correct horse", *re).error(), UnwrapError::Mismatch);
  // Rewrapping has to unwrap with the old password first. A wrong password and an unreadable
  // record both end in an empty result, without telling which it was.
  EXPECT_FALSE(rewrap_key("nope", "x", a));
  EXPECT_FALSE(rewrap_key("correct horse", "x", vrec_parse("{}")));
}

// Separates the two errors. Format means the record does not have the accepted form, Mismatch
// means it was readable but did not open under this password.
TEST(VaultRecords, UnwrapCases) {
  const VaultKey key = vrec_key(40);
  const std::string salt16(16, 's');
  const std::string pw = "pw";
  // 1000 is the lowest accepted iteration count, which keeps the many derivations in this table
  // quick.
  const auto base = [&](std::uint32_t iterations) { return vrec_key_record(pw, key, iterations, as_bytes(salt16)); };
  const auto with = [&](std::string_view name, json::Value value) {
    json::Value v = base(1000);
    v.set(name, std::move(value));
    return v;
  };
  // An empty optional stands for success, so a case names an error only when it expects one.
  std::optional<UnwrapError> ok;
  const auto fmt = UnwrapError::Format;
  const auto mis = UnwrapError::Mismatch;
  // The array form has no names, so the values must be pushed in exactly this order: v, kdf,
  // iterations, salt, nonce, key.
  json::Value array = json::Value::array();
  {
    const json::Value o = base(1000);
    for (const char* k : {"v", "kdf", "iterations", "salt", "nonce", "key"}) array.push_back(*o.find(k));
  }
  json::Value missing_salt = base(1000);
  // Offset 3 is the salt as long as the object keeps the order in which vrec_key_record sets its
  // members: v, kdf, iterations, salt. Setting another member before the salt there would shift
  // the offset, and the case would no longer test what its name says.
  missing_salt.if_object()->erase(missing_salt.if_object()->begin() + 3);
  std::string key16(16, 'k');
  // Valid base64 of the wrong length, used to see when the nonce length matters compared with the
  // other checks.
  const std::string twelve = to_base64(Bytes(12, 1));

  struct Case {
    const char* name;
    json::Value record;
    std::optional<UnwrapError> want;
    // Matches the password that base() seals with. Only the wrong password case overrides it, with
    // a change of letter case.
    std::string password = "pw";
  };
  // Both iteration limits are inclusive, 1000 and 10000000. The base64 reader is strict: the last
  // character before "==" carries 6 bits of which only 2 are used, so a final B, value 1, has a
  // stray low bit and is refused where A is accepted. The salt length is free, down to empty,
  // while a correctly sealed key of 16 bytes is refused as Format.
  const Case cases[] = {
      {"iterations 999", base(999), fmt},
      {"iterations 1000", base(1000), ok},
      {"iterations 10000000", base(10000000), ok},
      {"iterations 10000001", base(10000001), fmt},
      {"iterations above 32 bits", with("iterations", std::uint64_t{1} << 32), fmt},
      {"iterations as text", with("iterations", "1000"), fmt},
      {"kdf upper case", with("kdf", "PBKDF2-SHA256"), fmt},
      {"kdf of another hash", with("kdf", "pbkdf2-sha512"), fmt},
      {"v 2", with("v", 2), fmt},
      {"v 0", with("v", 0), fmt},
      {"salt without padding", with("salt", "AAAAAAAAAAAAAAAAAAAAAA"), fmt},
      {"salt with trailing bits", with("salt", "AAAAAAAAAAAAAAAAAAAAAB=="), fmt},
      {"salt of the url alphabet", with("salt", "____________________AA=="), fmt},
      {"nonce of 12 bytes", with("nonce", twelve), mis},
      {"nonce of 12 bytes and a bad kdf", [&] {
         // A short nonce alone gives Mismatch. Together with a bad kdf the answer is Format, so a
         // fault in the form takes precedence over the nonce length.
         json::Value v = with("nonce", twelve);
         v.set("kdf", "x");
         return v;
       }(), fmt},
      {"nonce not base64", with("nonce", "!!!!"), fmt},
      {"key not base64 beside a short nonce", [&] {
         // The same precedence for a member that comes after the nonce: the undecodable key still
         // turns the answer into Format.
         json::Value v = with("nonce", twelve);
         v.set("key", "a");
         return v;
       }(), fmt},
      {"salt of 8 bytes", vrec_key_record(pw, key, 1000, as_bytes(std::string_view("8 bytes!"))), ok},
      {"empty salt", vrec_key_record(pw, key, 1000, {}), ok},
      {"key of 16 bytes", vrec_key_record(pw, as_bytes(key16), 1000, as_bytes(salt16)), fmt},
      {"array form", array, ok},
      {"unknown extra key", with("comment", "from another version"), ok},
      {"missing salt", missing_salt, fmt},
      {"not an object", json::Value("record"), fmt},
      {"null", json::Value(), fmt},
      {"wrong password", base(1000), mis, "pW"},
      {"sealed under the items label", vrec_key_record(pw, key, 1000, as_bytes(salt16), kItemsLabel), mis},
      {"a changed sealed key", [&] {
         json::Value v = base(1000);
         Bytes sealed;
         EXPECT_TRUE(from_base64(*v.find("key")->if_string(), sealed));
         // Flips one bit of the ciphertext and keeps the length. The record still reads well, and
         // only the tag check can notice the change.
         sealed[0] ^= 1;
         v.set("key", to_base64(sealed));
         return v;
       }(), mis},
  };
  // The assertions end the whole test at the first case with the wrong kind of result, because
  // reading a value or an error that is not there would be invalid. The case name in the message
  // tells which one it was.
  for (const auto& c : cases) {
    auto got = unwrap_key(c.password, c.record);
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value(), key) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
  }
}

TEST(VaultRecords, ItemsSealAndOpen) {
  const VaultKey key = vrec_key(3);
  // An empty map is the two-byte document and opens back to an empty map.
  const json::Value empty = seal_items(key, {});
  EXPECT_EQ(vrec_document(key, empty), "{}");
  auto opened = open_items(key, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_TRUE(empty.to_text().starts_with(R"({"data":")")) << empty.to_text();
  EXPECT_TRUE(empty.to_text().ends_with(R"(","v":1})"));

  // Inserted out of order, with one password that is not valid UTF-8 and the largest 64-bit time
  // value. A reader going through a double would round that number, so the exact digits are
  // checked below.
  Store items{{"b", Entry{std::string("two"), 2, std::nullopt}},
              {"a", Entry{std::nullopt, 1, std::nullopt}},
              {"c", Entry{std::string("x\xff"), 18446744073709551615ull, std::nullopt}}};
  const json::Value sealed = seal_items(key, items);
  // The document lists the names sorted as a, b, c, and the stray byte FF has become the
  // replacement character EF BF BD.
  EXPECT_EQ(vrec_document(key, sealed),
            "{\"a\":{\"p\":null,\"t\":1},\"b\":{\"p\":\"two\",\"t\":2},\"c\":{\"p\":\"x\xef\xbf\xbd\",\"t\":"
            "18446744073709551615}}");
  EXPECT_EQ(sealed.to_text().find("two"), std::string::npos);
  auto back = open_items(key, sealed);
  ASSERT_TRUE(back);
  // Sealing is not an exact round trip for invalid UTF-8: the replaced text comes back, so the
  // expected map is adjusted before the comparison.
  items.at("c").p = "x\xef\xbf\xbd";
  EXPECT_EQ(*back, items);

  json::Value v2 = sealed;
  v2.set("v", 2);
  json::Value array = json::Value::array();
  // The positional order of an items record is v, nonce, data.
  for (const char* k : {"v", "nonce", "data"}) array.push_back(*sealed.find(k));
  json::Value short_nonce = sealed;
  short_nonce.set("nonce", to_base64(Bytes(12, 0)));
  struct Case {
    const char* name;
    VaultKey key;
    json::Value record;
    bool opens;
  };
  const Case cases[] = {
      {"its own key", key, sealed, true},
      {"array form", key, array, true},
      {"another key", vrec_key(4), sealed, false},
      {"v 2", key, v2, false},
      {"a nonce of 12 bytes", key, short_nonce, false},
      {"sealed under the key label", key, vrec_items_record(key, "{}", kKeyLabel), false},
      {"not JSON inside", key, vrec_items_record(key, "{\"a\":"), false},
      {"not a record", key, vrec_parse("[1]"), false},
  };
  // open_items gives no reason for a failure, only an empty result. The truncated document fails
  // even though its tag verifies, whereas valid JSON that is not an object opens as an empty map
  // in the next test.
  for (const auto& c : cases) EXPECT_EQ(open_items(c.key, c.record).has_value(), c.opens) << c.name;
}

// Reading the decrypted document is lenient: an entry of unusable form is dropped and the rest are
// kept, and a document that is not an object gives an empty map.
TEST(VaultRecords, ItemsDocumentMembers) {
  const VaultKey key = vrec_key(5);
  struct Case {
    const char* document;
    Store want;
  };
  // A bare string is a password with t 0, an object needs a nonnegative whole t, and an array must
  // be exactly p then t. So ["q",7] is kept while ["x"] and ["x",1,2] are dropped. A missing or
  // null p with a valid t makes a marker, unknown members are ignored, and the later of two equal
  // names wins.
  const Case cases[] = {
      {"[]", {}},
      {"5", {}},
      {"\"text\"", {}},
      {"null", {}},
      {R"({"plain":"pw","marker":{"t":5},"only-p":{"p":"x"},"p-number":{"p":1,"t":2},"array":["q",7],)"
       R"("array-marker":[null,4],"short-array":["x"],"long-array":["x",1,2],"null":null,"number":3,"bool":true,)"
       R"("extra":{"p":null,"t":9,"z":1},"negative-t":{"t":-1},"fraction-t":{"t":1.5},"text-t":{"t":"5"},)"
       R"("p-object":{"p":{},"t":1},"full":{"p":"z","t":18446744073709551615},"dup":"first","dup":{"p":"second","t":3}})",
       {{"plain", Entry{std::string("pw"), 0, std::nullopt}},
        {"marker", Entry{std::nullopt, 5, std::nullopt}},
        {"array", Entry{std::string("q"), 7, std::nullopt}},
        {"array-marker", Entry{std::nullopt, 4, std::nullopt}},
        {"extra", Entry{std::nullopt, 9, std::nullopt}},
        {"full", Entry{std::string("z"), 18446744073709551615ull, std::nullopt}},
        {"dup", Entry{std::string("second"), 3, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    auto v = json::Value::parse(c.document);
    if (!v.ok()) {
      ADD_FAILURE() << "the test document does not parse: " << c.document;
      continue;
    }
    // Each document is read directly and again through a sealed record, so both paths must apply
    // the same rules.
    EXPECT_EQ(peer_passwords::map_from_json(v.value()), c.want) << c.document;
    auto opened = open_items(key, vrec_items_record(key, c.document));
    ASSERT_TRUE(opened) << c.document;
    EXPECT_EQ(*opened, c.want) << c.document;
  }
}

TEST(VaultRecords, CompactWriterOrderAndForm) {
  Store s{{"\xc3\xa9", Entry{std::string("\""), 1, std::nullopt}},
          {"B", Entry{std::nullopt, 0, std::nullopt}},
          {"a", Entry{std::string(""), 2, std::nullopt}},
          // Neither a password nor a marker: never travels.
          {"sealed", Entry{std::nullopt, 4, std::string("sealed-text")}}};
  // Names are ordered by byte and not by alphabet: B is 42, a is 61 and the accented letter starts
  // with C3. An empty password is written as "" and stays distinct from null, which marks an entry
  // without one.
  EXPECT_EQ(peer_passwords::vault_map_text(s),
            "{\"B\":{\"p\":null,\"t\":0},\"a\":{\"p\":\"\",\"t\":2},\"\xc3\xa9\":{\"p\":\"\\\"\",\"t\":1}}");
  // What the writer writes, the reader reads back.
  s.erase("sealed");
  // Equality holds only because the sealed entry was erased first; the writer leaves it out, so it
  // could not come back.
  EXPECT_EQ(peer_passwords::map_from_json(vrec_parse(peer_passwords::vault_map_text(s))), s);
}

// Awaited from a task on the asynchronous runtime; the work itself runs on the blocking pool.
template <class T>
T vrec_await(core::runtime::Task<T> task) {
  // The promise is shared with the coroutine. If the wait below gives up, a job that finishes
  // later still has a live promise to set.
  auto done = std::make_shared<std::promise<T>>();
  auto f = done->get_future();
  // The task is moved into the lambda, and co_spawn keeps that lambda until the coroutine ends. An
  // exception from the job is dropped by detached, so it shows up here as the timeout.
  boost::asio::co_spawn(
      core::runtime::executor(),
      [done, t = std::move(task)]() mutable -> core::runtime::Task<void> { done->set_value(co_await std::move(t)); },
      boost::asio::detached);
  // Blocks the calling thread, so this helper belongs on the test's thread and not on one the
  // runtime needs for the job.
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("the job did not end");
  return f.get();
}

TEST(VaultRecords, JobsOnTheBlockingPoolAndTheUnlockErrors) {
  const VaultKey key = vrec_key(11);
  const json::Value record = vrec_await(wrap_key_job("first", key));
  auto opened = vrec_await(unwrap_key_job("first", record));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), key);
  EXPECT_EQ(vrec_await(unwrap_key_job("other", record)).error(), UnwrapError::Mismatch);
  EXPECT_EQ(vrec_await(unwrap_key_job("first", vrec_parse("[]"))).error(), UnwrapError::Format);
  auto re = vrec_await(rewrap_key_job("first", "second", record));
  ASSERT_TRUE(re);
  // Unwraps with the plain function, which shows that the jobs and the direct calls share one
  // record format.
  EXPECT_EQ(unwrap_key("second", *re).value(), key);
  EXPECT_FALSE(vrec_await(rewrap_key_job("wrong", "second", record)));

  const commands::AccountError stale = stale_error(), wrong = wrong_error();
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.detail,
            "Your saved passwords were locked with an older account password. Type the older password, or start again.");
  // The literal above fixes the wording and this line ties it to the translation key, so neither
  // can change alone.
  EXPECT_EQ(stale.detail, i18n::tr_owned("vault.stale"));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.detail, "The account password is not correct.");
  // These two errors carry only a status and a text; the optional parts stay unset.
  for (const auto& e : {stale, wrong}) EXPECT_FALSE(e.conflict || e.error || e.mfa_token);
}

// Another implementation opens our records and seals records we open:
// Python's hashlib and cryptography, with an HChaCha20 of its own.
constexpr std::string_view kVrecPython = R"PY(
import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
KEY_LABEL = b"kestrune-vault-key-v1"
ITEMS_LABEL = b"kestrune-vault-items-v1"
def rotl(v, n): return ((v << n) | (v >> (32 - n))) & 0xffffffff
def hchacha(k, n):
    x = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack("<8I", k)) + list(struct.unpack("<4I", n))
    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 7)
    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))
def xopen(key, nonce, aad, data):
    return ChaCha20Poly1305(hchacha(key, nonce[:16])).decrypt(b"\0" * 4 + nonce[16:], data, aad)
def xseal(key, nonce, aad, data):
    return ChaCha20Poly1305(hchacha(key, nonce[:16])).encrypt(b"\0" * 4 + nonce[16:], data, aad)
b64 = lambda b: base64.b64encode(b).decode()
d64 = lambda s: base64.b64decode(s, validate=True)
folder, password = sys.argv[1], sys.argv[2].encode()
kr = json.load(open(folder + "/key.json"))
wrapping = hashlib.pbkdf2_hmac("sha256", password, d64(kr["salt"]), kr["iterations"], 32)
vault_key = xopen(wrapping, d64(kr["nonce"]), KEY_LABEL, d64(kr["key"]))
ir = json.load(open(folder + "/items.json"))
document = xopen(vault_key, d64(ir["nonce"]), ITEMS_LABEL, d64(ir["data"]))
print(vault_key.hex())
print(document.decode())
salt, n1, n2 = bytes(range(16)), bytes(range(100, 124)), bytes(range(200, 224))
wrapping = hashlib.pbkdf2_hmac("sha256", password, salt, 1000, 32)
json.dump({"v": 1, "kdf": "pbkdf2-sha256", "iterations": 1000, "salt": b64(salt), "nonce": b64(n1),
           "key": b64(xseal(wrapping, n1, KEY_LABEL, vault_key))}, open(folder + "/py_key.json", "w"))
doc = json.dumps({"py": {"p": "from python", "t": 42}}, separators=(",", ":")).encode()
json.dump({"v": 1, "nonce": b64(n2), "data": b64(xseal(vault_key, n2, ITEMS_LABEL, doc))},
          open(folder + "/py_items.json", "w"))
)PY";

TEST(VaultRecords, AnotherImplementationOpensAndSeals) {
  const char* python = "/usr/bin/python3";
  // A missing Python module skips the test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 cryptography missing: run scripts/setup";
  const auto dir = app::testing::test_dir();
  const VaultKey key = vrec_key(77);
  // The password has a two-byte UTF-8 character, so both sides must derive the key from the same
  // UTF-8 bytes.
  const std::string password = "p\xc3\xa4ssword";
  app::testing::put(dir / "key.json", wrap_key(password, key).to_text());
  Store items{{"host-1", Entry{std::string("s3cret"), 12, std::nullopt}}, {"host-2", Entry{std::nullopt, 13, std::nullopt}}};
  app::testing::put(dir / "items.json", seal_items(key, items).to_text());
  app::testing::put(dir / "vault.py", std::string(kVrecPython));

  // The shell splits this line: the paths stand unquoted and must hold no spaces, and the password
  // must hold no single quote. Standard error joins the output so that a Python traceback appears
  // in the failure message.
  const std::string command = std::string(python) + " " + (dir / "vault.py").string() + " " + dir.string() + " '" +
                              password + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The loop above reads to the end of the output before closing, so the script cannot stall on a
  // full pipe and its exit status is final.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  // The script prints the unwrapped key in hex and then the decrypted document, each on its own
  // line.
  EXPECT_EQ(out, to_hex(key) + "\n" + R"({"host-1":{"p":"s3cret","t":12},"host-2":{"p":null,"t":13}})" + "\n");

  // Now the other direction. The script sealed the same vault key again with its own salt and 1000
  // iterations, and its JSON has spaces and another member order, which the reader must accept.
  auto unwrapped = unwrap_key(password, vrec_parse(app::testing::slurp(dir / "py_key.json")));
  ASSERT_TRUE(unwrapped.ok());
  EXPECT_EQ(unwrapped.value(), key);
  auto opened = open_items(key, vrec_parse(app::testing::slurp(dir / "py_items.json")));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (Store{{"py", Entry{std::string("from python"), 42, std::nullopt}}}));
}

}  // namespace
}  // namespace kestrune::app::account::vault
