#pragma once
// The stand-in's certificate authority, made fresh at every start and kept in
// memory (or, with a state folder, kept there across restarts): an EC P-256
// CA and the server certificates that its TLS modes present. This and
// pki.cpp are the only places of the stand-in that speak OpenSSL directly.

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::tools::account_standin {

// The names every good server certificate carries.
inline constexpr std::string_view kServerDnsName = "localhost";
// The only name of the wrong-name certificate (a name that never resolves).
inline constexpr std::string_view kWrongDnsName = "wrong-name.invalid";

// A private key and its certificate, both PEM, the key in memory only.
struct KeyAndCert {
  KeyAndCert() = default;
  KeyAndCert(std::string key, std::string cert) : key_pem(std::move(key)), cert_pem(std::move(cert)) {}
  ~KeyAndCert();
  KeyAndCert(KeyAndCert&&) noexcept = default;
  KeyAndCert& operator=(KeyAndCert&&) noexcept = default;
  KeyAndCert(const KeyAndCert&) = delete;
  KeyAndCert& operator=(const KeyAndCert&) = delete;

  std::string key_pem;
  std::string cert_pem;
};

struct TestPki {
  std::string ca_pem;  // the CA certificate that clients trust
  // The CA's own key and certificate, to make the same CA again later.
  KeyAndCert ca;
  // For IP 127.0.0.1, IP ::1 and DNS localhost, from one hour ago to one day ahead.
  KeyAndCert server;
  // The same CA, but only for kWrongDnsName.
  KeyAndCert wrong_name;
  // The same CA and names, valid only from two days ago to one day ago.
  KeyAndCert expired;
  // The right names from a second CA, which ca.pem does not hold.
  KeyAndCert other_ca;
};

// Makes both CAs and all four server certificates; with `kept`, the CA is
// that one (its key and certificate as TestPki::ca gave them) and only the
// server certificates are new.
Result<TestPki, std::string> make_test_pki(const KeyAndCert* kept = nullptr);

// The server name a TLS client asked for (SNI), from the connection's native
// OpenSSL handle; empty when it sent none.
std::string tls_server_name(void* native_ssl);

// Base64url without padding (RFC 4648, "-" and "_").
std::string base64url_encode(ByteView bytes);
// Only the unpadded alphabet; anything else (padding, "+", "/", a length that
// no byte string has) is none.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace kestrune::tools::account_standin
