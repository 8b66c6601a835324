/*
 * Builds throwaway X.509 material for TLS tests with OpenSSL and converts bytes to and from
 * unpadded base64url. make_test_pki drives the certificate half: it makes or reloads a CA, has
 * make_server sign leaf certificates with it, and hands everything back as PEM. Both CAs and
 * leaves go through make_cert, which depends on a strict order of steps. OpenSSL objects are held
 * in unique_ptr aliases, so an early error return frees them, and failures travel as text in
 * Result.
 */
#include "tools/account_standin/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

namespace kestrune::tools::account_standin {
namespace {

using namespace std::chrono_literals;

// One deleter serves all the aliases below; overload resolution on the pointer type picks the
// matching OpenSSL free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Ext = std::unique_ptr<X509_EXTENSION, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;

// Takes the oldest entry of the thread's OpenSSL error queue, then empties the queue so that
// leftovers can't turn up in the message of a later, unrelated failure.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

Result<Key, std::string> new_p256_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return err(openssl_error("cannot make an EC P-256 key"));
  return key;
}

// Offsets are added to the time at which make_cert runs, and both may be negative: {-172800s,
// -86400s} gives a certificate that ended a day ago.
struct Validity {
  std::chrono::seconds not_before;  // relative to now
  std::chrono::seconds not_after;
};

// subject_alt_names is read only when ca is false.
struct CertSpec {
  std::string common_name;
  bool ca = false;
  std::string subject_alt_names;  // "IP:127.0.0.1,..." for a server
  Validity validity;
};

// The context tells OpenSSL where to look for key identifiers: the subject's from cert, the
// authority's from issuer. X509_add_ext stores a copy, so ext is still freed here; -1 appends,
// which keeps the extensions in call order.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Signs `spec` for `subject_key` with `issuer_key`; a CA signs itself when
// `issuer` is null.
Result<Cert, std::string> make_cert(const CertSpec& spec, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return err(openssl_error("cannot make a certificate"));

  // At most 127 random bits keep the serial non-negative and within 16 bytes of DER, under the 20
  // that X.509 allows.
  Bn serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return err(openssl_error("cannot pick a serial number"));

  // Both ends are computed from this single reading, so the length of the window is exactly
  // not_after minus not_before.
  std::time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, static_cast<long>(spec.validity.not_before.count()), &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(spec.validity.not_after.count()), &now))
    return err(openssl_error("cannot set the validity"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrune test"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0) != 1)
    return err(openssl_error("cannot name the certificate"));
  // A self-signed CA takes its issuer name from its own subject, so the subject has to be filled
  // in before this point.
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), subject_key) != 1)
    return err(openssl_error("cannot fill in the certificate"));

  // The subject identifier is a hash of the public key, so the key must be set already. It also
  // has to come before the authority identifier: a self-signed CA finds that value in its own
  // subject identifier, and "always" makes the call fail when there is none.
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (spec.ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, spec.subject_alt_names);
  }
  if (!ok) return err(openssl_error("cannot add the certificate's extensions"));
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's length, not 1, on success.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return err(openssl_error("cannot sign the certificate"));
  return cert;
}

// Copies the bytes out, since the memory BIO keeps ownership of its buffer and releases it when
// freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

Result<std::string, std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return err(openssl_error("cannot write a certificate"));
  return drain(bio.get());
}

// The null cipher means the PEM is not encrypted. The returned string is an ordinary one; it is
// wiped only once it sits in a KeyAndCert, whose destructor does that.
Result<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return err(openssl_error("cannot write a private key"));
  return drain(bio.get());
}

struct Authority {
  Key key;
  Cert cert;
};

// Passing a null issuer and the same key twice makes the certificate self-signed. It is valid from
// an hour ago for 365 days, so a peer whose clock runs slightly behind still accepts it.
Result<Authority, std::string> make_authority(const std::string& name) {
  KR_TRY(Key key, new_p256_key());
  KR_TRY(Cert cert, make_cert(CertSpec{.common_name = name, .ca = true, .validity = {-3600s, 86400s * 365}}, key.get(),
                              nullptr, key.get()));
  return Authority{std::move(key), std::move(cert)};
}

// A CA kept from an earlier start; one that no longer fits (its key is not
// the certificate's, or it has expired) is an error.
Result<Authority, std::string> read_authority(const KeyAndCert& kept) {
  // These BIOs read straight from the strings in kept without copying, so kept must stay unchanged
  // while they are in use.
  Bio key_bio(BIO_new_mem_buf(kept.key_pem.data(), static_cast<int>(kept.key_pem.size())));
  Bio cert_bio(BIO_new_mem_buf(kept.cert_pem.data(), static_cast<int>(kept.cert_pem.size())));
  if (!key_bio || !cert_bio) return err(openssl_error("cannot read the kept CA"));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!key || !cert) return err(openssl_error("cannot read the kept CA"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) return err(openssl_error("the kept CA's key is not its certificate's"));
  // The comparison gives -1 for a time that has passed and 0 for one it can't read; both are
  // refused.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return err(std::string("the kept CA has expired"));
  return Authority{std::move(key), std::move(cert)};
}

// Each call makes a new key, so no two server certificates share one. The common name is fixed;
// the names that tell the certificates apart are in alt_names.
Result<KeyAndCert, std::string> make_server(const Authority& ca, const std::string& alt_names, Validity validity) {
  KR_TRY(Key key, new_p256_key());
  KR_TRY(Cert cert, make_cert(CertSpec{.common_name = "Kestrune test server", .subject_alt_names = alt_names,
                                       .validity = validity},
                              key.get(), ca.cert.get(), ca.key.get()));
  KR_TRY(std::string k, key_pem(key.get()));
  KR_TRY(std::string c, cert_pem(cert.get()));
  return KeyAndCert(std::move(k), std::move(c));
}

}  // namespace

// Overwrites the private key before the string releases its memory; OPENSSL_cleanse is used
// because a plain memset could be optimised away.
KeyAndCert::~KeyAndCert() {
  if (!key_pem.empty()) OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

// A null kept means a new CA. The second CA is made afresh either way, and its certificate is not
// returned, so a client that trusts only ca_pem can't build a chain for other_ca.
Result<TestPki, std::string> make_test_pki(const KeyAndCert* kept) {
  // "IP:::1" is the prefix "IP:" followed by the IPv6 address ::1.
  const std::string names = "IP:127.0.0.1,IP:::1,DNS:" + std::string(kServerDnsName);
  Authority ca;
  if (kept) {
    KR_TRY(ca, read_authority(*kept));
  } else {
    KR_TRY(ca, make_authority("Kestrune test CA"));
  }
  KR_TRY(Authority other, make_authority("Kestrune other test CA"));
  TestPki pki;
  KR_TRY(pki.ca_pem, cert_pem(ca.cert.get()));
  KR_TRY(std::string ca_key, key_pem(ca.key.get()));
  pki.ca = KeyAndCert(std::move(ca_key), pki.ca_pem);
  KR_TRY(pki.server, make_server(ca, names, {-3600s, 86400s}));
  KR_TRY(pki.wrong_name, make_server(ca, "DNS:" + std::string(kWrongDnsName), {-3600s, 86400s}));
  // Runs from 172800 to 86400 seconds ago, so the dates are the only thing that sets it apart from
  // server.
  KR_TRY(pki.expired, make_server(ca, names, {-2 * 86400s, -86400s}));
  KR_TRY(pki.other_ca, make_server(other, names, {-3600s, 86400s}));
  return pki;
}

// Returns a copy, because the name OpenSSL hands out belongs to the connection.
std::string tls_server_name(void* native_ssl) {
  if (!native_ssl) return {};
  const char* name = SSL_get_servername(static_cast<SSL*>(native_ssl), TLSEXT_NAMETYPE_host_name);
  return name ? std::string(name) : std::string();
}

std::string base64url_encode(ByteView bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. One byte gives 3 / 3 * 4 + 1 = 5; the returned count leaves out the
  // NUL, so the resize drops it. The byte 0xFF becomes "/w==", then "_w".
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Translates to the standard alphabet, pads, decodes, then encodes again to compare. "_w" gives
// the byte 0xFF; "_x" would decode to the same byte but encodes back to "_w", so it is refused.
// Empty text gives empty bytes, not none.
std::optional<Bytes> base64url_decode(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // EVP's decoder speaks the standard alphabet with padding.
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      standard += c;
    } else if (c == '-') {
      standard += '+';
    } else if (c == '_') {
      standard += '/';
    } else {
      return std::nullopt;
    }
  }
  // Lengths of 0, 2 and 3 modulo 4 need 0, 2 and 1 padding characters.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  standard.append(pad, '=');
  Bytes out(standard.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "_w==" reports 3, and taking off the 2 pads
  // leaves the 1 real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  // Only the canonical text of those bytes counts (no stray low bits).
  if (base64url_encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace kestrune::tools::account_standin
