// Loads the identity key in a process of its own, so tests can race real
// loaders on one folder.
//
//   kestrune-identity-probe <key path> [<ready fd> <gate fd>]
//
// With the two descriptors it writes one byte to the first, waits until the
// second reaches its end, then loads. It prints the public key in hex and the
// number of WARN records the load logged, then each record's message on a
// line of its own.

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/log/capture.hpp"

namespace crypto = kestrune::core::crypto;
namespace klog = kestrune::core::log;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: kestrune-identity-probe <key path> [<ready fd> <gate fd>]\n";
    return 2;
  }
  if (argc == 4) {
    std::ofstream ready(std::string("/dev/fd/") + argv[2], std::ios::binary);
    ready.put('r');
    ready.close();
    std::ifstream gate(std::string("/dev/fd/") + argv[3], std::ios::binary);
    while (gate.get() != std::char_traits<char>::eof()) {
    }
  }
  klog::CaptureSink capture;
  const crypto::Identity identity = crypto::load_identity_key(argv[1]);
  std::vector<std::string> warnings;
  for (const auto& record : capture.of_target(crypto::kIdentityLogTarget)) {
    if (record.level == klog::Level::Warn) warnings.push_back(record.message);
  }
  std::cout << kestrune::to_hex(identity.public_key) << " " << warnings.size() << "\n";
  for (const auto& message : warnings) std::cout << message << "\n";
  std::cout.flush();
  return 0;
}
