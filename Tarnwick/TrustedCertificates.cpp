#include "TrustedCertificates.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

namespace {

// A file is known by its path, size and modification time.
using FileKey = std::tuple<std::string, long long, long long, long long>;

FileKey KeyOf(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return {path, -1, 0, 0};
  return {path, static_cast<long long>(status.st_size), static_cast<long long>(status.st_mtim.tv_sec),
          static_cast<long long>(status.st_mtim.tv_nsec)};
}

X509_STORE* LoadStore(const std::string& caFile) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_default_paths(store);
  // An unreadable file leaves the system's certificates alone.
  if (!caFile.empty()) X509_STORE_load_locations(store, caFile.c_str(), nullptr);
  ERR_clear_error();
  return store;
}

}  // namespace

X509_STORE* TrustedCertificates(const std::string& caFile) {
  static std::mutex lock;
  static auto* stores = new std::map<FileKey, X509_STORE*>;  // kept for the process
  const FileKey key = KeyOf(caFile);
  std::lock_guard<std::mutex> hold(lock);
  X509_STORE*& store = (*stores)[key];
  if (store == nullptr) store = LoadStore(caFile);
  return store;
}
