// The agent's process entry. Option parsing, logging and the start-up
// sequence are wired here as they land.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage of agent:\n");
      return 0;
    }
  }
  std::fprintf(stderr, "agent: start-up is not wired yet\n");
  return 2;
}
