// Entry of the app. The full entry (flags, modes, data folders) grows here.
#include <cstdio>
#include <cstring>

#ifndef LW_VERSION
#define LW_VERSION "dev"
#endif

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
    std::printf("lanternweir %s\n", LW_VERSION);
    return 0;
  }
  std::fprintf(stderr, "lanternweir %s\n", LW_VERSION);
  return 0;
}
