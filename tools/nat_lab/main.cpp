// kestrune-nat-peer: one end of the NAT lab (see nat_peer.hpp and ./run).

#include <iostream>
#include <string>
#include <vector>

#include "kestrune-core/log/init.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "tools/nat_lab/nat_peer.hpp"

int main(int argc, char** argv) {
  using namespace kestrune;
  core::runtime::ignore_sigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << tools::nat_lab::kUsage << "\n";
    return 0;
  }
  auto options = tools::nat_lab::parse_peer_options(args);
  if (!options) {
    std::cerr << "kestrune-nat-peer: " << options.error() << "\n" << tools::nat_lab::kUsage << "\n";
    return tools::nat_lab::kExitUsage;
  }
  // The node's own records on standard output, no log files.
  auto logging = core::log::logging_options_from_env();
  logging.log_dir.reset();
  logging.color = false;
  core::log::init_logging_with(logging);
  return tools::nat_lab::run_peer(options.value(), std::cout, std::cerr);
}
