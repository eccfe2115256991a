// A small host program for the definition search beside the host
// application: the tests copy it into a temporary folder and run it there.
// It loads the library named on its command line, runs Initialize and prints
// the answer, the identifier and every message box, one per line.
#include <cstdio>
#include <cstring>
#include <exception>

#include "HostSimulator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  try {
    hostsim::Library library(argv[1]);
    const std::int32_t answer = library.Initialize();
    std::printf("initialize %d\n", answer);
    if (answer == 0) {
      const Marrowkit::InfoRecord infos = library.RunObjectInfos();
      char identifier[5] = {};
      std::memcpy(identifier, &infos.identifier, 4);
      std::printf("identifier %s\n", identifier);
    }
    for (const hostsim::MessageBox& box : library.MessageBoxes()) {
      std::printf("box %s|%s\n", hostsim::Narrow(box.title).c_str(),
                  hostsim::Narrow(box.text).c_str());
    }
  } catch (const std::exception& failure) {
    std::printf("failed %s\n", failure.what());
    return 1;
  }
  return 0;
}
