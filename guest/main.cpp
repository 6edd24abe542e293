// tavrin-guest: the stand-in TavrinOS that the simulated machine boots.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "tavrin-guest: nothing to do\n");
  return 2;
}
