#include "TrustedCertificates.h"

#include <openssl/err.h>

#include <map>
#include <mutex>
#include <utility>

#include "../System/OperatingSystem.h"

namespace {

// A file is known by its path and its version (size and modification time).
using FileKey = std::pair<std::string, std::string>;

FileKey KeyOf(const std::string& path) { return {path, os::FileVersion(path)}; }

X509_STORE* LoadStore(const std::string& caFile) {
  X509_STORE* store = X509_STORE_new();
  os::AddSystemCertificates(store);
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
