#include <cstdio>

int main() {
  std::fprintf(stderr, "kestrune: the application is not built yet\n");
  return 1;
}
