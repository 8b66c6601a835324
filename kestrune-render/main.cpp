#include <cstdio>

int main() {
  std::fprintf(stderr, "kestrune-render(win): cannot decode yet\n");
  return 1;
}
