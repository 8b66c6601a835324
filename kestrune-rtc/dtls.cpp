/*
 * Runs DTLS 1.2 through OpenSSL without a socket and encrypts media packets with libsrtp2.
 * receive() puts a datagram in inbox_, a custom BIO feeds it to OpenSSL, and what OpenSSL sends is
 * appended to outbox_; decrypted application data collects in app_in_. start() has to come before
 * the rest of the traffic, and step() carries both the handshake and the reading. After the
 * handshake, export_keys() gives the key material from which SrtpSession objects are made, one for
 * each direction.
 */
#include "kestrune-rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "kestrune-rtc/engine.hpp"

namespace kestrune::rtc {

namespace {

constexpr long kMtu = 1200;

// Clearing walks the whole error queue each time: per record, only when there is something to clear.
void clear_errors() {
  // SSL_get_error also looks at this thread's error queue, so a stale entry could make a plain
  // wait for data look like a failure.
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Each call becomes one outbox_ entry, which keeps the datagram boundaries. The BIO's data pointer
// is the Dtls that owns it.
int bio_write(BIO* b, const char* data, int len) {
  auto* d = static_cast<Dtls*>(BIO_get_data(b));
  d->outbox_.emplace_back(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  auto* d = static_cast<Dtls*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // An empty inbox is not the end of the connection: the retry flag makes SSL_get_error report
  // WANT_READ, which step() treats as success.
  if (d->inbox_.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto& front = d->inbox_.front();
  // A datagram larger than the read buffer is cut, as a datagram socket would.
  int n = std::min<int>(len, static_cast<int>(front.size()));
  std::memcpy(out, front.data(), static_cast<std::size_t>(n));
  d->inbox_.pop_front();
  return n;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* d = static_cast<Dtls*>(BIO_get_data(b));
  switch (cmd) {
    // There is nothing to flush, since writes are already in outbox_, but OpenSSL needs a success
    // here to go on with the handshake.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return d && !d->inbox_.empty() ? static_cast<long>(d->inbox_.front().size()) : 0;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_method() {
  // Built on the first call, then shared by all sessions and kept for the life of the process.
  // Initialising a local static is thread-safe in C++.
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrune datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return m;
}

int dtls_index() {
  // The slot in which an SSL stores the pointer to its Dtls; verify_peer has no other way to reach
  // the object.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The browser's certificate is self-signed: its only proof is the offer's fingerprint.
int verify_peer(int, X509_STORE_CTX* store) {
  // Certificates above the leaf are passed over; the decision is made at depth 0, on the peer's
  // own certificate.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* d = static_cast<Dtls*>(SSL_get_ex_data(ssl, dtls_index()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // A SHA-256 digest has 32 bytes, so an expected fingerprint of another length, an empty one
  // included, fails before the comparison reads it.
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1 || n != d->remote_fingerprint_.size() ||
      CRYPTO_memcmp(md, d->remote_fingerprint_.data(), n) != 0) {
    // Returning 0 ends the handshake with a general error; the flag lets step() name the real
    // cause.
    d->fingerprint_mismatch_ = true;
    return 0;
  }
  return 1;
}

std::string openssl_error() {
  // Takes the oldest entry, which is nearest to the cause, and drops the rest so that they do not
  // show up in a later call.
  unsigned long e = ERR_get_error();
  if (e == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

void srtp_once() {
  static std::once_flag once;
  // libsrtp2 must be initialised before a session is made; call_once also makes threads that
  // arrive together wait until that is done.
  std::call_once(once, [] { srtp_init(); });
}

}  // namespace

struct Dtls::Ssl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Both functions accept null, so a Dtls that create() gave up halfway can be destroyed. SSL_free
  // also releases the BIO attached to the session.
  ~Ssl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// Defined here because destroying ssl_ needs the complete Ssl type.
Dtls::~Dtls() = default;

Result<std::unique_ptr<Dtls>, std::string> Dtls::create() {
  std::unique_ptr<Dtls> d(new Dtls());
  d->ssl_ = std::make_unique<Ssl>();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return err("cannot make the DTLS key: " + openssl_error());
  // Frees the key on every return below. The certificate and the context take references of their
  // own, so the key may go when create() ends.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  BIGNUM* serial = BN_new();
  // At most 63 bits keep the serial number within eight bytes with the sign bit clear.
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // The field counts from zero, so 2 means an X.509 version 3 certificate.
  X509_set_version(cert.get(), 2);
  // Starting a day in the past keeps the certificate valid for a peer whose clock runs somewhat
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kestrune"), -1, -1, 0);
  // Subject and issuer are the same, as in any self-signed certificate. The names have to be set
  // before signing, because the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return err("cannot sign the DTLS certificate: " + openssl_error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // Taken after signing, since the digest covers the whole certificate with its signature.
  X509_digest(cert.get(), EVP_sha256(), md, &n);
  d->fingerprint_.assign(md, md + n);

  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  // Stored before the check so that later error returns free it through d.
  d->ssl_->ctx = ctx;
  if (!ctx) return err("cannot make the DTLS context: " + openssl_error());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    return err("cannot load the DTLS certificate: " + openssl_error());
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384") != 1)
    return err("cannot set the DTLS ciphers: " + openssl_error());
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
  // Zero is success here.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return err("cannot offer the SRTP profiles: " + openssl_error());
  // The second flag matters when we are the server: without it a client could send no certificate,
  // and verify_peer would not run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  // A datagram can hold several records. Reading ahead takes it in one go, which bio_read needs
  // because it drops whatever did not fit.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  d->ssl_->ssl = ssl;
  if (!ssl) return err("cannot make the DTLS session: " + openssl_error());
  // OpenSSL keeps raw pointers to the Dtls here and in the BIO, so the object must stay at its
  // heap address.
  SSL_set_ex_data(ssl, dtls_index(), d.get());
  BIO* bio = BIO_new(datagram_method());
  BIO_set_data(bio, d.get());
  // One BIO serves both directions, and the session takes over its single reference.
  SSL_set_bio(ssl, bio, bio);
  // Turns off the MTU query, so the fixed size set on the next line is used.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  return d;
}

Result<void, std::string> Dtls::start(DtlsRole role) {
  // A second call changes nothing, so the role of the first call stays.
  if (started_) return {};
  started_ = true;
  client_ = role == DtlsRole::client;
  if (client_) {
    SSL_set_connect_state(ssl_->ssl);
  } else {
    SSL_set_accept_state(ssl_->ssl);
  }
  // As client this puts the first handshake message in outbox_; as server it finds no input and
  // returns to wait.
  return step();
}

Result<void, std::string> Dtls::step() {
  SSL* ssl = ssl_->ssl;
  clear_errors();
  if (!done_) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      // Control goes on to the read loop, so application data that came right behind the handshake
      // is delivered in the same call.
      done_ = true;
    } else {
      int e = SSL_get_error(ssl, r);
      if (fingerprint_mismatch_) return err(std::string("the browser's certificate does not match its fingerprint"));
      // More datagrams are needed, which is the normal result for most of the handshake.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
      if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) return err(std::string("the browser closed the connection"));
      return err("the DTLS handshake failed: " + openssl_error());
    }
  }
  // A record whole: the largest plaintext a record carries.
  static thread_local std::vector<unsigned char> buf(16384);
  // Reads until OpenSSL asks for more input, because one datagram may carry several records; each
  // becomes one entry in app_in_.
  for (;;) {
    int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      app_in_.emplace_back(buf.data(), buf.data() + r);
      continue;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN))
      return err(std::string("the browser closed the connection"));
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
    return err("the DTLS connection failed: " + openssl_error());
  }
}

Result<void, std::string> Dtls::receive(std::span<const std::uint8_t> datagram) {
  // A datagram that comes before start() is dropped; a DTLS peer repeats handshake messages that
  // get no answer.
  if (!started_) return {};
  inbox_.emplace_back(datagram.begin(), datagram.end());
  auto r = step();
  // After an error step() may leave the datagram unread; clearing keeps it out of the next call.
  inbox_.clear();
  return r;
}

std::optional<std::chrono::microseconds> Dtls::timeout() const {
  if (!started_ || done_) return std::nullopt;
  timeval tv{};
  // The time left until the next retransmission; none when no timer runs. Once it has passed,
  // handle_timeout() is due.
  if (DTLSv1_get_timeout(ssl_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Result<void, std::string> Dtls::handle_timeout() {
  if (!started_ || done_) return {};
  ERR_clear_error();
  // Only a negative result is a failure: 0 means that the timer had not run out, and a positive
  // one that messages were sent again.
  if (DTLSv1_handle_timeout(ssl_->ssl) < 0) return err("the DTLS handshake failed: " + openssl_error());
  return {};
}

Result<SrtpKeys, std::string> Dtls::export_keys() const {
  SSL* ssl = ssl_->ssl;
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
  if (!p) return err(std::string("the browser agreed no SRTP profile"));
  std::size_t key = 16, salt = 0;
  if (p->id == SRTP_AEAD_AES_128_GCM) salt = 12;
  else if (p->id == SRTP_AES128_CM_SHA1_80) salt = 14;
  else return err(std::string("the browser chose an SRTP profile we did not offer"));
  // Two keys and two salts: 56 bytes for the GCM profile, 60 for the other.
  std::vector<std::uint8_t> m(2 * (key + salt));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return err("cannot export the SRTP keys: " + openssl_error());
  // client key, server key, client salt, server salt
  auto take = [&](std::size_t k_off, std::size_t s_off) {
    std::vector<std::uint8_t> out(m.begin() + static_cast<std::ptrdiff_t>(k_off),
                                  m.begin() + static_cast<std::ptrdiff_t>(k_off + key));
    out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(s_off),
               m.begin() + static_cast<std::ptrdiff_t>(s_off + salt));
    return out;
  };
  // With a 12-byte salt, client is bytes 0-15 and 32-43, server is 16-31 and 44-55. Each result is
  // a key followed by its salt, the form libsrtp2 expects.
  auto client = take(0, 2 * key), server = take(key, 2 * key + salt);
  OPENSSL_cleanse(m.data(), m.size());
  SrtpKeys k;
  k.profile = static_cast<int>(p->id);
  // Each end sends with the key of its own role, so our local key is the browser's remote one.
  k.local = client_ ? client : server;
  k.remote = client_ ? server : client;
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
  return k;
}

Result<void, std::string> Dtls::write(std::span<const std::uint8_t> bytes) {
  // Without this test SSL_write would try to run the handshake itself.
  if (!done_) return err(std::string("the DTLS handshake is not done"));
  clear_errors();
  int r = SSL_write(ssl_->ssl, bytes.data(), static_cast<int>(bytes.size()));
  if (r <= 0) return err("the DTLS connection could not send: " + openssl_error());
  return {};
}

void Dtls::close() {
  if (!started_) return;
  ERR_clear_error();
  // Puts a close alert in outbox_, which still has to be sent; the peer's answer is not waited
  // for.
  SSL_shutdown(ssl_->ssl);
}

// SRTP

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(static_cast<srtp_t>(session_));
}

Result<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(int profile, std::span<const std::uint8_t> key_salt,
                                                                      bool outbound) {
  srtp_once();
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  // Any profile other than GCM gets libsrtp2's default policy, so pass the value that
  // export_keys() stored.
  if (profile == SRTP_AEAD_AES_128_GCM) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  // The policy covers any SSRC but a single direction, hence the separate sessions for sending and
  // receiving.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  std::vector<unsigned char> key(key_salt.begin(), key_salt.end());
  // libsrtp2 receives a bare pointer without a length, so key_salt must hold 28 bytes for GCM or
  // 30 otherwise. The buffer has to live until srtp_create returns.
  policy.key = key.data();
  policy.window_size = 1024;
  // Protecting the same packet index twice is refused, so a resend has to use the bytes protected
  // the first time.
  policy.allow_repeat_tx = 0;
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  srtp_t session = nullptr;
  srtp_err_status_t st = srtp_create(&session, &policy);
  OPENSSL_cleanse(key.data(), key.size());
  if (st != srtp_err_status_ok) return err("cannot make the SRTP session (libsrtp2 error " + std::to_string(st) + ")");
  s->session_ = session;
  return s;
}

namespace {
using SrtpFn = srtp_err_status_t (*)(srtp_t, void*, int*);
Result<std::vector<std::uint8_t>, std::string> srtp_apply(void* session, std::span<const std::uint8_t> packet, SrtpFn fn,
                                                         std::size_t room, const char* what) {
  std::vector<std::uint8_t> buf(packet.begin(), packet.end());
  // libsrtp2 works in place, so the space for what it appends must exist beforehand. len goes in
  // as the packet's size and comes out as the new one.
  buf.resize(packet.size() + room);
  int len = static_cast<int>(packet.size());
  srtp_err_status_t st = fn(static_cast<srtp_t>(session), buf.data(), &len);
  if (st != srtp_err_status_ok) return err(std::string(what) + " failed (libsrtp2 error " + std::to_string(st) + ")");
  buf.resize(static_cast<std::size_t>(len));
  return buf;
}
}  // namespace

Result<std::vector<std::uint8_t>, std::string> SrtpSession::protect_rtp(std::span<const std::uint8_t> packet) {
  return srtp_apply(session_, packet, srtp_protect, SRTP_MAX_TRAILER_LEN, "SRTP protection");
}
Result<void, std::string> SrtpSession::protect_rtp_in_place(std::vector<std::uint8_t>& packet) {
  std::size_t plain = packet.size();
  packet.resize(plain + SRTP_MAX_TRAILER_LEN);
  int len = static_cast<int>(plain);
  srtp_err_status_t st = srtp_protect(static_cast<srtp_t>(session_), packet.data(), &len);
  if (st != srtp_err_status_ok) {
    // On failure only the size is put back.
    packet.resize(plain);
    return err("SRTP protection failed (libsrtp2 error " + std::to_string(st) + ")");
  }
  packet.resize(static_cast<std::size_t>(len));
  return {};
}
Result<std::vector<std::uint8_t>, std::string> SrtpSession::protect_rtcp(std::span<const std::uint8_t> packet) {
  // SRTCP appends a 4-byte word with the encryption flag and the packet index, besides the tag.
  return srtp_apply(session_, packet, srtp_protect_rtcp, SRTP_MAX_TRAILER_LEN + 4, "SRTCP protection");
}
Result<std::vector<std::uint8_t>, std::string> SrtpSession::unprotect_rtp(std::span<const std::uint8_t> packet) {
  // Unprotecting only shrinks a packet, so no extra room is needed.
  return srtp_apply(session_, packet, srtp_unprotect, 0, "SRTP unprotection");
}
Result<std::vector<std::uint8_t>, std::string> SrtpSession::unprotect_rtcp(std::span<const std::uint8_t> packet) {
  return srtp_apply(session_, packet, srtp_unprotect_rtcp, 0, "SRTCP unprotection");
}

}  // namespace kestrune::rtc
