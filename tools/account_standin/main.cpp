// kestrune-account-standin: the test account server on a loopback TCP port.
//
//   kestrune-account-standin [--listen 127.0.0.1:PORT | --port PORT] [--pki-dir DIR] [--state-dir DIR]
//                            [--plain-http] [--server-secret FILE | --write-server-secret FILE]
//                            [--account EMAIL PASSWORD [KEY=VALUE...]]
//                            [--relay-address ADDR] [--relay-key TEXT] [--script FILE] [--log FILE]
//                            [--run-ms N] [--SETTING [VALUE...]]...
//
// --state-dir keeps the CA, the server key, the accounts and their sessions
// there, so a stand-in started again over it is the same server. --account
// takes its EMAIL and PASSWORD as they are (blanks included).
// Every other --SETTING is one script line ("--require-proof true" is the
// line "require-proof true"), applied after the script file. Prints
// "listening https://127.0.0.1:PORT" (or http://) and "ca PATH" once it
// serves, runs until SIGINT / SIGTERM (or for --run-ms), then prints its
// counters. Each tunnel made gets a visitor port on 127.0.0.1, announced as
// "visitor TUNNEL-ID 127.0.0.1:PORT"; its visitors become streams of the
// newest tunnel socket. Without --pki-dir, ca.pem goes into a fresh private folder under
// the temporary folder, removed at the end.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "platform/signals.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "tools/script_lines/script_lines.hpp"
#include "tools/account_standin/account_standin.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::tools::account_standin;
namespace script_lines = kestrune::tools::script_lines;
namespace stdfs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: kestrune-account-standin [--listen 127.0.0.1:PORT | --port PORT] [--pki-dir DIR] [--state-dir DIR] "
    "[--plain-http] [--server-secret FILE | --write-server-secret FILE] [--account EMAIL PASSWORD [KEY=VALUE...]] "
    "[--relay-address ADDR] [--relay-key TEXT] [--script FILE] [--log FILE] [--run-ms N] [--SETTING [VALUE...]]...";
constexpr std::string_view kListening = "listening ";
constexpr std::string_view kCaLine = "ca ";
constexpr std::string_view kVisitorLine = "visitor ";

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

int fail(const std::string& message) {
  std::cerr << "kestrune-account-standin: " << message << "\n" << kUsage << "\n";
  return 2;
}

// A visitor port for each tunnel that has none yet; a test reads the line.
void open_visitor_ports(AccountStandin& standin, std::set<std::string>& opened) {
  for (const auto& id : standin.tunnel_ids()) {
    if (!opened.insert(id).second) continue;
    std::string hex;
    for (const char ch : id)
      if (ch != '-') hex += ch;
    Bytes bytes;
    if (!from_hex(hex, bytes) || bytes.size() != 16) continue;
    std::array<std::uint8_t, 16> target{};
    std::copy(bytes.begin(), bytes.end(), target.begin());
    const auto port = standin.open_visitor_port(target);
    if (!port) {
      std::cerr << "kestrune-account-standin: no visitor port for tunnel " << id << std::endl;
      continue;
    }
    std::cout << kVisitorLine << id << " 127.0.0.1:" << *port << std::endl;
  }
}

std::string counters_line(const Counters& c) {
  std::ostringstream s;
  s << "connections " << c.connections << " tls " << c.tls_handshakes << " handshake_failures "
    << c.handshake_failures << " requests " << c.requests << " refused " << c.refused << " sign_ins " << c.sign_ins
    << " registrations " << c.registrations << " grants " << c.grants << " proofs_valid " << c.proofs_valid
    << " proofs_invalid " << c.proofs_invalid << " links " << c.links_opened << " frames " << c.frames_received
    << " pushed " << c.frames_pushed << " faults " << c.faults;
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string script_file;
  std::string extra_lines;
  stdfs::path server_secret_file;
  std::vector<ScriptAccount> flag_accounts;
  long run_ms = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto need = [&](std::string_view what) -> std::optional<std::string> {
      auto v = value();
      if (!v) fail(a + " needs " + std::string(what));
      return v;
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n";
      return 0;
    }
    if (a == "--listen") {
      const auto v = value();
      const auto ep = v ? platform::IpEndpoint::parse(*v) : std::nullopt;
      if (!ep) return fail("--listen needs ADDRESS:PORT");
      options.listen = *ep;
    } else if (a == "--port") {
      const auto v = value();
      const auto ep = v ? platform::IpEndpoint::parse("127.0.0.1:" + *v) : std::nullopt;
      if (!ep) return fail("--port needs a number");
      options.listen = *ep;
    } else if (a == "--account") {
      // Taken word for word: a password may hold blanks or quotes.
      std::vector<std::string> words;
      while (i + 1 < args.size() && (words.size() < 2 || args[i + 1].rfind("--", 0) != 0)) words.push_back(args[++i]);
      auto account = account_from_words(words);
      if (!account) return fail("--account: " + account.error());
      flag_accounts.push_back(std::move(account).value());
    } else if (a == "--state-dir") {
      const auto v = need("a folder");
      if (!v) return 2;
      options.state_dir = *v;
    } else if (a == "--pki-dir") {
      const auto v = need("a folder");
      if (!v) return 2;
      options.pki_dir = *v;
    } else if (a == "--plain-http") {
      options.plain_http = true;
    } else if (a == "--server-secret") {
      const auto v = need("a file");
      if (!v) return 2;
      server_secret_file = *v;
    } else if (a == "--write-server-secret") {
      const auto v = need("a file");
      if (!v) return 2;
      options.write_server_secret = *v;
    } else if (a == "--relay-address" || a == "--relay-key") {
      const auto v = need("a value");
      if (!v) return 2;
      extra_lines += a.substr(2) + " " + *v + "\n";
    } else if (a == "--script") {
      const auto v = need("a file");
      if (!v) return 2;
      script_file = *v;
    } else if (a == "--log") {
      const auto v = need("a file");
      if (!v) return 2;
      options.log_file = *v;
    } else if (a == "--run-ms") {
      const auto v = value();
      try {
        run_ms = v ? std::stol(*v) : -1;
      } catch (...) {
        run_ms = -1;
      }
      if (run_ms < 0) return fail("--run-ms needs a number");
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      extra_lines += script_lines::flag_line(args, i) + "\n";
    } else {
      return fail("unexpected argument `" + a + "`");
    }
  }
  if (!server_secret_file.empty() && !options.write_server_secret.empty())
    return fail("--server-secret and --write-server-secret exclude each other");

  auto script = script_lines::program_script<Script>(
      script_file, extra_lines, [](std::string_view text, Script base) { return parse_script(text, std::move(base)); });
  if (!script) return fail(script.error());
  options.script = std::move(script).value();
  for (auto& account : flag_accounts) options.script.accounts.push_back(std::move(account));

  if (!server_secret_file.empty()) {
    auto secret = read_server_secret(server_secret_file);
    if (!secret) return fail(secret.error());
    options.server_secret = *secret;
  }

  stdfs::path own_pki_dir;
  if (options.pki_dir.empty() && options.state_dir.empty()) {
    own_pki_dir = stdfs::temp_directory_path() /
                  ("kestrune-account-standin-" + std::to_string(platform::current_pid()) + "-" +
                   std::to_string(platform::os_random().next_u64() % 1'000'000'000u));
    options.pki_dir = own_pki_dir;
  }

  auto standin = AccountStandin::create(std::move(options));
  if (!standin) {
    if (!own_pki_dir.empty()) stdfs::remove_all(own_pki_dir);
    return fail(standin.error());
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  (*standin)->start();
  std::cout << kListening << (*standin)->base_url() << "\n" << kCaLine << (*standin)->ca_path().string() << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  std::set<std::string> visitor_ports;
  while (!g_stop && (run_ms == 0 || std::chrono::steady_clock::now() < deadline)) {
    open_visitor_ports(**standin, visitor_ports);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*standin)->stop();
  std::cout << counters_line((*standin)->counters()) << std::endl;
  (*standin).reset();
  if (!own_pki_dir.empty()) {
    std::error_code ec;
    stdfs::remove_all(own_pki_dir, ec);
  }
  return 0;
}
