/*
 * Builds the setting that a benchmark of the extension runs in and takes it down again. The
 * constructor seeds a data directory in this process, hands it to a separate service process, and
 * then loads the extension with its environment pointing at that process.
 */
#include "ExtensionBench.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace bench {

std::unique_ptr<hostsim::Library> LoadExtension(const std::string& path, const StorageProcess& service) {
  ::setenv("TARNWICK_SERVICE_ORIGIN", service.Origin().c_str(), 1);
  ::setenv("TARNWICK_CA_FILE", service.CaFile().c_str(), 1);
  // Both variables are set before this, so the library sees them from loading onwards.
  auto library = std::make_unique<hostsim::Library>(path);
  if (library->Initialize() != 0) throw std::runtime_error("Initialize failed");
  return library;
}

ExtensionBench::ExtensionBench(const std::string& stem,
                               const std::function<void(storage::LocalStorageService&)>& seed,
                               const std::vector<std::string>& accountProjects)
    : directory(std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()))),
      key(directory / "bench.p12") {
  // The process number can recur, so a directory left under the same name is cleared first.
  std::filesystem::remove_all(directory);
  const std::filesystem::path data = directory / "data";
  {
    storage::ServiceOptions options;
    options.dataDirectory = data;
    storage::LocalStorageService seeding(options);
    seeding.AddProject("bench-1", "4242", "Bench");
    // The account's key path lies in the directory itself, so it goes with it.
    seeding.AddServiceAccount({kEmail, accountProjects, key});
    seed(seeding);
  }
  // The seeding service has left its scope by now, so only one service at a time works on the
  // data.
  service = std::make_unique<StorageProcess>(TARNWICK_STORAGE_PROGRAM, data.string());
  origin = service->Origin();
  library = LoadExtension(TARNWICK_LIBRARY, *service);
}

ExtensionBench::~ExtensionBench() {
  service->Stop();
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace bench
