#include "TrustedCertificates.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <set>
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

// Host names kept for the process, so that a context's verification can hold
// its own by a plain pointer: a process meets a handful.
const std::string* Interned(const std::string& host) {
  static std::mutex lock;
  static auto* hosts = new std::set<std::string>;
  std::lock_guard<std::mutex> hold(lock);
  return &*hosts->insert(host).first;
}

// Replaces the chain's verification for the context's connections: the
// checks of the name go into the verification's parameters, set for the
// certificate at hand, and then OpenSSL verifies as ever.
int VerifyChain(X509_STORE_CTX* chain, void* argument) {
  const std::string& host = *static_cast<const std::string*>(argument);
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(chain);
  std::string address = host;
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (X509_VERIFY_PARAM_set1_ip_asc(parameters, address.c_str()) != 1) {
    X509* server = X509_STORE_CTX_get0_cert(chain);
    unsigned int flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    if (server == nullptr || X509_get_ext_by_NID(server, NID_subject_alt_name, -1) >= 0)
      flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    X509_VERIFY_PARAM_set_hostflags(parameters, flags);
    if (host.empty() || X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) != 1) {
      X509_STORE_CTX_set_error(chain, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
  }
  const int verified = X509_verify_cert(chain);
  // The HTTP library's callback may accept a chain that OpenSSL refused (on
  // Windows it then asks the system's own verification, with its own rules
  // for names and keys); the refusal stands.
  if (verified > 0 && X509_STORE_CTX_get_error(chain) != X509_V_OK) return 0;
  return verified;
}

}  // namespace

void VerifyServerAs(SSL_CTX* context, const std::string& host) {
  SSL_CTX_set_security_level(context, 2);
  SSL_CTX_set_cert_verify_callback(context, VerifyChain, const_cast<std::string*>(Interned(host)));
}

X509_STORE* TrustedCertificates(const std::string& caFile) {
  static std::mutex lock;
  static auto* stores = new std::map<FileKey, X509_STORE*>;  // kept for the process
  const FileKey key = KeyOf(caFile);
  std::lock_guard<std::mutex> hold(lock);
  X509_STORE*& store = (*stores)[key];
  if (store == nullptr) store = LoadStore(caFile);
  return store;
}
