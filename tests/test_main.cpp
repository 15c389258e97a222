// Runs the tests against the linked module, or with --module=PATH against
// a built library loaded as the host loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace brisan_test {
void LoadModuleUnderTest(const std::string& path);
}

int main(int argc, char** argv) {
  int kept = 1;
  std::string modulePath;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--module=", 9) == 0)
      modulePath = argv[i] + 9;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (!modulePath.empty()) {
    try {
      brisan_test::LoadModuleUnderTest(modulePath);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
    std::printf("Testing the module library %s\n", modulePath.c_str());
  } else {
    std::printf("Testing the linked module\n");
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
