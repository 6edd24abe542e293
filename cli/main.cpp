// tavrinctl: the terminal client of Tavrin Host.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "tavrinctl: not yet connected to a host\n");
  return 2;
}
