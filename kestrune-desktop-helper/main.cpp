#include <cstdio>

int main() {
  std::fprintf(stderr, "kestrune-service: not available yet\n");
  return 1;
}
