// The public face of the service: start and stop, the data directory's accounts and
// projects, test settings, the request log and the fault rules.
#include "ServiceImpl.h"

namespace storage {

// Each public call is passed to one Impl, which lives exactly as long as this object. Accounts and
// projects go into its catalog, which works without Start(), so a directory can be filled by a
// service that never listens. State shared with request handling has its own lock: logMutex for
// the log and its byte count, faultMutex for the rules and their counter, stopMutex for the
// release flag. No method here holds two of them at once.
LocalStorageService::LocalStorageService(ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
LocalStorageService::~LocalStorageService() = default;
void LocalStorageService::Start() { impl_->Start(); }
void LocalStorageService::Stop() { impl_->Stop(); }
int LocalStorageService::Port() const { return impl_->port; }
std::string LocalStorageService::Origin() const { return impl_->Origin(); }
fs::path LocalStorageService::CaFile() const { return impl_->options.dataDirectory / "ca.pem"; }

void LocalStorageService::AddServiceAccount(const AccountOptions& account) {
  if (account.email.empty()) throw std::invalid_argument("the account needs an e-mail address");
  if (account.keyFile.empty()) throw std::invalid_argument("the account needs a key file path");
  detail::AccountRow row;
  row.email = account.email;
  row.readOnly = account.readOnly;
  row.projects = account.projectIds;
  // The first pooled key that no other account of this directory holds.
  std::vector<std::string> taken;
  for (const auto& other : impl_->catalog->Accounts())
    if (other.email != account.email) taken.push_back(detail::PublicKeyOfCertificate(other.certificate));
  std::string keyPem;
  for (std::size_t slot = 5;; ++slot) {
    keyPem = detail::PooledKeyPem(slot);
    if (std::find(taken.begin(), taken.end(), detail::PublicKeyOfKey(keyPem)) == taken.end()) break;
  }
  if (account.keyFileForm == AccountOptions::KeyFileForm::Pkcs12) {
    row.certificate = detail::MakeAccountKeyFile(account.email, account.password, account.keyFile, keyPem);
  } else {
    row.certificate = detail::MakeAccountCertificate(account.email, keyPem);
    // The addresses of a running service, or of one serving on its default port.
    const std::string origin = impl_->port != 0 ? impl_->Origin() : "https://127.0.0.1:8443";
    const std::string keyId = detail::KeyId(row.certificate);
    const json key = {{"type", "service_account"},
                      {"project_id", account.projectIds.empty() ? "" : account.projectIds.front()},
                      {"private_key_id", keyId},
                      {"private_key", keyPem},
                      {"client_email", account.email},
                      {"client_id", std::to_string(std::stoull(keyId.substr(0, 12), nullptr, 16))},
                      {"auth_uri", origin + "/o/oauth2/auth"},
                      {"token_uri", origin + "/oauth2/v4/token"},
                      {"auth_provider_x509_cert_url", origin + "/oauth2/v1/certs"},
                      {"client_x509_cert_url", origin + "/robot/v1/metadata/x509/" + account.email},
                      {"universe_domain", "storage.local"}};
    if (account.keyFile.has_parent_path()) fs::create_directories(account.keyFile.parent_path());
    Impl::WriteText(account.keyFile, key.dump(2) + "\n", true);
  }
  impl_->catalog->UpsertAccount(row);
}

void LocalStorageService::AddProject(const std::string& id, const std::string& numericId,
                                     const std::string& friendlyName) {
  if (id.empty()) throw std::invalid_argument("the project needs an id");
  // The number stays text, so leading zeros survive.
  if (numericId.empty() || numericId.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("the project number must be made of digits");
  impl_->catalog->UpsertProject({id, numericId, friendlyName});
}

void LocalStorageService::SetTokenLifetime(std::chrono::seconds lifetime) {
  impl_->tokenLifetime = std::max<std::int64_t>(1, lifetime.count());
}
void LocalStorageService::SetListPageSize(int items) { impl_->pageSize = std::max(1, items); }
void LocalStorageService::SetRewriteBytesPerCall(std::uint64_t bytes) { impl_->rewriteBudget = bytes; }

std::vector<RecordedRequest> LocalStorageService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->logMutex);
  std::vector<RecordedRequest> copies;
  copies.reserve(impl_->log.size());
  for (const auto& [record, size] : impl_->log) copies.push_back(*record);
  return copies;
}

void LocalStorageService::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->logMutex);
  impl_->log.clear();
  impl_->logBytes = 0;
}

void LocalStorageService::AddFault(FaultRule rule) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->faults.push_back(std::move(rule));
}

std::uint64_t LocalStorageService::FaultsApplied() const {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  return impl_->faultsApplied;
}

int LocalStorageService::FloodsRunning() const { return impl_->floodsRunning.load(); }

void LocalStorageService::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  // The faultsApplied counter is left alone, so it keeps counting across rule sets.
  impl_->faults.clear();
}

void LocalStorageService::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(impl_->stopMutex);
    // Set under the mutex, so a waiter between its check and its sleep cannot miss the wake-up.
    impl_->released = true;
  }
  impl_->stopSignal.notify_all();
}

}  // namespace storage
