// The extension, loaded by the host simulator, against a tarnwick-storage
// process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostSimulator.h"
#include "LocalStorageService.h"
#include "StorageProcess.h"

namespace bench {

// The service account of the benchmarks.
inline constexpr char kEmail[] = "bench@bench.example";

// Points the extension at the service (its origin and CA, through the
// environment), loads the library at path and initializes it; throws when
// initializing fails.
std::unique_ptr<hostsim::Library> LoadExtension(const std::string& path, const StorageProcess& service);

// The frame of a benchmark that drives the extension: a fresh directory under
// the temporary one whose data is seeded in this process with the project
// bench-1 ("Bench") and the service account kEmail (its key file `key`),
// served by a tarnwick-storage process, with the extension loaded against it.
// Members of a derived benchmark (its instances) go before the service stops.
struct ExtensionBench {
  // stem names the directory; seed adds what the benchmark needs beside the
  // project and the account, which sees accountProjects.
  ExtensionBench(const std::string& stem, const std::function<void(storage::LocalStorageService&)>& seed,
                 const std::vector<std::string>& accountProjects = {"bench-1"});
  ~ExtensionBench();  // stops the service, then removes the directory
  ExtensionBench(const ExtensionBench&) = delete;
  ExtensionBench& operator=(const ExtensionBench&) = delete;

  std::filesystem::path directory, key;
  std::unique_ptr<StorageProcess> service;
  std::string origin;
  std::string token;  // curl's bearer token, for a benchmark that compares with curl
  std::unique_ptr<hostsim::Library> library;
};

}  // namespace bench
