/*
 * Brings up an account server inside the process and gives callers one object to steer it.
 * create() settles folders, certificate authority and server secret, then builds a Hub, which
 * holds the shared state behind its lock, and a Server that listens and works on that Hub. After
 * that the methods mostly forward: state and logs go through the Hub, sockets through the Server,
 * and a push needs both. create() returns before the server is started, so start() is a separate
 * call. With a state folder, what an earlier run left there is read before new material is made.
 */
#include "tools/account_standin/account_standin.hpp"

#include "common/bytes.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "platform/files.hpp"
#include "tools/account_standin/hub.hpp"
#include "tools/account_standin/pki.hpp"
#include "tools/account_standin/server.hpp"
#include "tools/script_lines/script_lines.hpp"

namespace kestrune::tools::account_standin {
namespace {

namespace stdfs = std::filesystem;

constexpr unsigned kSecretFileMode = 0600;
constexpr unsigned kWorldWritable = 0002;
constexpr std::size_t kMaxSecretFile = 4096;

// Makes the folder of ca.pem private: a new one 0700, an existing one of ours
// tightened to 0700. A folder that anybody may write to (a shared temporary
// folder itself) is refused rather than changed.
Result<void, std::string> prepare_pki_dir(const stdfs::path& dir) {
  // The overload that does not throw: a failed lookup counts as "not there" and leads on to the
  // creation below, which reports its own error.
  std::error_code ec;
  if (stdfs::exists(dir, ec)) {
    const auto mode = platform::mode_of(dir);
    // Tests the write bit for others only: 0777 & 0002 is 2 and is refused, while 0755 & 0002 is 0
    // and goes on to be tightened.
    if (mode && (*mode & kWorldWritable))
      return err("refusing to put ca.pem into " + dir.string() + ", which anybody may write to");
  } else if (const auto parent = dir.parent_path(); !parent.empty()) {
    // Missing parents get the ordinary 0755; only the last folder is made private. A bare relative
    // name has no parent, so this step is skipped for it.
    if (auto made = platform::create_dirs(parent, 0755); !made) return err(dir.string() + ": " + made.error().message());
  }
  if (auto r = platform::ensure_private_dir(dir); !r) return err(dir.string() + ": " + r.error().message());
  return {};
}

// Written 0600 from the start, then renamed over the target; the folder is the
// caller's and stays as it is.
Result<void, std::string> write_secret(const stdfs::path& file, std::string_view text) {
  const stdfs::path dir = file.parent_path();
  // The temporary file lies beside its target, so the rename stays within one file system and
  // readers see either the old content or the whole new one. The process id and random number keep
  // two writers from choosing the same name.
  const std::string name = core::fs::temp_file_name(file.filename().string(), platform::current_pid(),
                                                     platform::os_random().next_u64());
  const platform::NewFileOptions options{.mode = kSecretFileMode, .exact_mode = true, .no_follow_dir = true};
  if (auto r = platform::write_new_file(dir, name, as_bytes(text), options); !r)
    return err("cannot write " + file.string() + ": " + r.error().message());
  if (auto r = platform::rename_replace(dir / name, file); !r) {
    // Otherwise the secret would stay behind under a temporary name that nobody looks for.
    platform::remove_quietly(dir / name);
    return err("cannot write " + file.string() + ": " + r.error().message());
  }
  return {};
}

// What a state folder holds from an earlier run (nothing in a new one).
struct KeptState {
  std::optional<KeyAndCert> ca;
  std::optional<core::crypto::X25519Key> server_secret;
  // The destructor wipes the key on every way out of create(), early errors included. Moving an
  // optional leaves the source engaged with its bytes in place, so a moved-from KeptState wipes
  // its own copy too. Declaring a destructor and moves suppresses the implicit default constructor
  // and moves, which is why they are spelled out below.
  ~KeptState() {
    if (server_secret) core::crypto::wipe(*server_secret);
  }
  KeptState() = default;
  KeptState(KeptState&&) noexcept = default;
  KeptState& operator=(KeptState&&) noexcept = default;
};

Result<KeptState, std::string> read_kept_state(const stdfs::path& dir);

}  // namespace

// Reads at most 4096 bytes, strips the white space around the digits and turns 64 hex digits into
// the 32 key bytes. create() uses it for the file in the state folder, so both kinds of secret
// file follow the same format.
Result<core::crypto::X25519Key, std::string> read_server_secret(const stdfs::path& file) {
  auto text = platform::read_small_regular_file(file, kMaxSecretFile);
  if (!text) return err("cannot read " + file.string() + ": " + text.error().message());
  core::crypto::X25519Key key{};
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  t = script_lines::trim(t);
  // The view t points into text, so parsing has to come before the wipe. The outcome is held in ok
  // so that a malformed file is wiped from memory as well.
  const bool ok = script_lines::parse_key32(t, key);
  core::crypto::wipe(text->data(), text->size());
  if (!ok) return err(file.string() + " does not hold 64 hexadecimal digits");
  return key;
}

namespace {

// A missing file is no error here: its member stays empty and create() makes that part anew. A
// file that is found but cannot be used ends the start instead, so that it is not silently
// replaced by a new identity.
Result<KeptState, std::string> read_kept_state(const stdfs::path& dir) {
  KeptState kept;
  const stdfs::path ca_file = dir / kCaKeptFileName;
  auto ca = platform::read_small_regular_file(ca_file, kMaxSecretFile * 4, /*own_only=*/true);
  if (ca) {
    // The key's PEM block first, then the certificate's.
    const auto cut = ca->find("-----BEGIN CERTIFICATE-----");
    if (cut == std::string::npos) return err(ca_file.string() + " holds no certificate");
    // Everything before the marker is the key, the rest the certificate: with the marker at offset
    // 241, bytes 0 to 240 are the key. This relies on create() writing the two in that order.
    kept.ca.emplace(ca->substr(0, cut), ca->substr(cut));
    core::crypto::wipe(ca->data(), ca->size());
  } else if (ca.error() != std::errc::no_such_file_or_directory) {
    return err("cannot read " + ca_file.string() + ": " + ca.error().message());
  }
  const stdfs::path secret_file = dir / kServerSecretFileName;
  if (auto exists = platform::name_exists(secret_file); exists && *exists) {
    KR_TRY(kept.server_secret, read_server_secret(secret_file));
  }
  return kept;
}

}  // namespace

Result<std::unique_ptr<AccountStandin>, std::string> AccountStandin::create(Options options) {
  // Checked before any folder or file is touched, so a refused address leaves nothing on disk.
  if (!is_loopback(options.listen.address)) return err(std::string(kNotLoopbackText));
  if (options.pki_dir.empty()) options.pki_dir = options.state_dir;
  if (options.pki_dir.empty()) return err(std::string("the account stand-in needs a folder for ca.pem"));
  // Three cases follow from this: empty means no state folder was given, so nothing is kept; set
  // with empty members means a new folder; set with filled members means an earlier run is
  // continued.
  std::optional<KeptState> kept;
  if (!options.state_dir.empty()) {
    KR_TRY_VOID(prepare_pki_dir(options.state_dir));
    KR_TRY(kept, read_kept_state(options.state_dir));
    // A secret from the options wins over the one in the folder. The folder's file is not
    // rewritten with it, because the block further down writes only when no secret is at hand.
    if (options.server_secret) kept->server_secret = options.server_secret;
  }
  TestPki pki;
  if (kept && kept->ca) {
    KR_TRY(pki, make_test_pki(&*kept->ca));
  } else {
    KR_TRY(pki, make_test_pki());
  }
  // Only a newly made authority is saved. Key first, then certificate, is the order
  // read_kept_state() cuts on.
  if (kept && !kept->ca) {
    std::string both = pki.ca.key_pem + pki.ca.cert_pem;
    auto written = write_secret(options.state_dir / kCaKeptFileName, both);
    // Wiped before the result is looked at, so a failed write leaves no copy in this buffer
    // either.
    core::crypto::wipe(both.data(), both.size());
    if (!written) return err(written.error());
  }
  if (kept) {
    // The fresh secret is adopted only once it is on disk. Going on after a failed write would
    // give clients a server key that the next run could not reproduce.
    if (!kept->server_secret) {
      core::crypto::X25519Key fresh{};
      (options.random ? *options.random : platform::os_random()).fill(fresh);
      std::string hex = to_hex(fresh) + "\n";
      auto written = write_secret(options.state_dir / kServerSecretFileName, hex);
      core::crypto::wipe(hex.data(), hex.size());
      if (!written) return err(written.error());
      kept->server_secret = fresh;
      core::crypto::wipe(fresh);
    }
    // From here on a kept secret and one given by the caller take the same path.
    options.server_secret = kept->server_secret;
  }
  KR_TRY_VOID(prepare_pki_dir(options.pki_dir));
  const stdfs::path ca_path = options.pki_dir / kCaFileName;
  if (auto w = core::fs::write_file_atomic(ca_path, as_bytes(pki.ca_pem)); !w)
    return err("cannot write " + ca_path.string() + ": " + w.error().message());

  core::crypto::X25519Key secret{};
  if (options.server_secret) {
    secret = *options.server_secret;
  } else {
    (options.random ? *options.random : platform::os_random()).fill(secret);
  }
  // 64 digits and a newline make 65 bytes, a form read_server_secret() accepts.
  if (!options.write_server_secret.empty()) {
    std::string hex = to_hex(secret) + "\n";
    auto written = write_secret(options.write_server_secret, hex);
    core::crypto::wipe(hex.data(), hex.size());
    if (!written) return err(written.error());
  }

  if (options.plain_http) options.script.tls = TlsMode::Plain;
  // Has to be read before options.script is moved into the Hub.
  const bool plain = options.script.tls == TlsMode::Plain;
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  platform::RandomSource& random = options.random ? *options.random : platform::os_random();
  // The base URL is left empty because the port may not be chosen yet. The Hub lives on the heap,
  // so the reference given to the Server keeps its address when the unique_ptr is moved into the
  // AccountStandin.
  auto hub = std::make_unique<Hub>(clock, random, secret, std::string(), std::move(options.script));
  core::crypto::wipe(secret);
  KR_TRY(auto server, Server::create(*hub, options.listen, pki));
  // The link addresses name the port, known once the listener is bound.
  const std::string base = std::string(plain ? "http://" : "https://") + server->endpoint().to_string();
  hub->with_core([&](AccountCore& c) { c.set_base_url(base); });
  if (!options.log_file.empty()) KR_TRY_VOID(hub->open_log_file(options.log_file));
  // Earlier state is loaded before the object is handed out, hence before the caller can start the
  // server on it.
  if (kept) KR_TRY_VOID(hub->keep_state_in(options.state_dir / kStateFileName));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AccountStandin>(new AccountStandin(std::move(hub), std::move(server), base, ca_path));
}

AccountStandin::AccountStandin(std::unique_ptr<Hub> hub, std::unique_ptr<Server> server, std::string base_url,
                               stdfs::path ca_path)
    : hub_(std::move(hub)), server_(std::move(server)), base_url_(std::move(base_url)), ca_path_(std::move(ca_path)) {}

// Stops the server while both parts still exist. Members then go in reverse order of declaration,
// the Server before the Hub it was given.
AccountStandin::~AccountStandin() { stop(); }

void AccountStandin::start() { server_->start(); }
void AccountStandin::stop() { server_->stop(); }
bool AccountStandin::running() const { return server_->running(); }

std::string AccountStandin::base_url() const { return base_url_; }
platform::IpEndpoint AccountStandin::endpoint() const { return server_->endpoint(); }
stdfs::path AccountStandin::ca_path() const { return ca_path_; }

std::string AccountStandin::server_key_hex() const {
  return hub_->with_core([](const AccountCore& c) { return c.server_public_hex(); });
}

void AccountStandin::set_script(Script script) {
  hub_->with_core([&](AccountCore& c) { c.set_script(std::move(script)); });
}

// Copy, change and store happen under one hold of the Hub's lock, so two concurrent updates cannot
// lose each other's work. The callback must therefore not call back into this object: the mutex is
// not recursive. If it throws, the old script stays.
void AccountStandin::update_script(const std::function<void(Script&)>& change) {
  hub_->with_core([&](AccountCore& c) {
    Script s = c.script();
    change(s);
    c.set_script(std::move(s));
  });
}

Script AccountStandin::script() const {
  return hub_->with_core([](const AccountCore& c) { return c.script(); });
}

bool AccountStandin::add_account(const ScriptAccount& account) {
  const bool added = hub_->with_core([&](AccountCore& c) { return c.add_account(account); });
  // Changes made by the caller do not pass through Hub::decide(), which saves after an answer, so
  // they are saved here. It has to happen outside with_core(), since save_state() takes the same
  // lock.
  hub_->save_state();
  return added;
}

std::optional<std::string> AccountStandin::user_id(std::string_view email) const {
  return hub_->with_core([&](const AccountCore& c) { return c.user_id(email); });
}

bool AccountStandin::revoke(std::string_view credential) {
  const bool revoked = hub_->with_core([&](AccountCore& c) { return c.revoke(credential); });
  // Also called when nothing was revoked; the Hub skips the write if the state's text is
  // unchanged.
  hub_->save_state();
  return revoked;
}

// The Hub turns the owner into connection numbers and the Server sends to those. The list is a
// snapshot, so a link may open or close before the frame goes out. The kind travels as an int
// because the public header does not know OutFrame.
std::size_t AccountStandin::push(const LinkOwner& to, int kind, std::string data, std::uint16_t code) {
  const std::size_t n =
      server_->push(hub_->link_conns(to), OutFrame{static_cast<OutFrame::Kind>(kind), std::move(data), code});
  hub_->count_pushed(n);
  return n;
}

std::optional<std::uint16_t> AccountStandin::open_visitor_port(const std::array<std::uint8_t, 16>& tunnel_id) {
  return server_->open_visitor_port(tunnel_id);
}

std::vector<std::string> AccountStandin::tunnel_ids() const {
  return hub_->with_core([](const AccountCore& c) { return c.tunnel_ids(); });
}

// Needs no owner lookup, unlike push(): the Server picks the tunnel sockets itself.
std::size_t AccountStandin::push_tunnel_binary(std::string bytes) {
  const std::size_t n = server_->push_tunnel(OutFrame{OutFrame::Kind::Binary, std::move(bytes), 0});
  hub_->count_pushed(n);
  return n;
}

std::size_t AccountStandin::push_tunnel_close(std::uint16_t code, std::string reason) {
  const std::size_t n = server_->push_tunnel(OutFrame{OutFrame::Kind::Close, std::move(reason), code});
  hub_->count_pushed(n);
  return n;
}

std::size_t AccountStandin::open_tunnels() const { return hub_->tunnel_conns().size(); }

std::size_t AccountStandin::push_text(const LinkOwner& to, std::string text) {
  return push(to, static_cast<int>(OutFrame::Kind::Text), std::move(text), 0);
}

std::size_t AccountStandin::push_binary(const LinkOwner& to, std::string bytes) {
  return push(to, static_cast<int>(OutFrame::Kind::Binary), std::move(bytes), 0);
}

std::size_t AccountStandin::push_close(const LinkOwner& to, std::uint16_t code, std::string reason) {
  return push(to, static_cast<int>(OutFrame::Kind::Close), std::move(reason), code);
}

std::size_t AccountStandin::open_links(const LinkOwner& of) const { return hub_->link_conns(of).size(); }

std::size_t AccountStandin::close_idle_connections() { return server_->close_idle(); }

std::vector<RequestRecord> AccountStandin::requests() const { return hub_->requests(); }
std::vector<FrameRecord> AccountStandin::frames() const { return hub_->frames(); }
void AccountStandin::clear_log() { hub_->clear_log(); }
Counters AccountStandin::counters() const { return hub_->counters(); }

// The predicate runs under the Hub's lock and must not call into this object; wait_until() is the
// one to use for that.
std::optional<RequestRecord> AccountStandin::wait_request(const std::function<bool(const RequestRecord&)>& match,
                                                          std::chrono::milliseconds timeout) const {
  return hub_->wait_request(match, timeout);
}

std::optional<FrameRecord> AccountStandin::wait_frame(const std::function<bool(const FrameRecord&)>& match,
                                                      std::chrono::milliseconds timeout) const {
  return hub_->wait_frame(match, timeout);
}

bool AccountStandin::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return hub_->wait_until(done, timeout);
}

}  // namespace kestrune::tools::account_standin
