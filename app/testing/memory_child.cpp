// Holds a given number of MiB of its own, touched page by page, says so on
// standard output and waits until it is ended (or 60 s pass).
//
//   kestrune-memory-child <MiB>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::vector<char> block(mib << 20);
  std::memset(block.data(), 0x5a, block.size());
  std::puts("touched");
  std::fflush(stdout);
  for (int i = 0; i < 600; ++i) usleep(100000);
  return block[block.size() / 2] == 0x5a ? 0 : 1;
}
