#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs("uso: kovra-wz [--config <arquivo.json>] [--console]\n", stderr);
      return 2;
    }
  }
  std::printf("kovra-wz %s api=%s\n", KOVRA_WZ_VERSION, KOVRA_WZ_API);
  return 0;
}
