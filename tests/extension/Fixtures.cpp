/*
 * Backs the test fixtures with one extension library per process, instances that collect error
 * events, and a storage service started anew for each ServiceTest. SetUp makes a folder named
 * after the process and the test, starts the service there and publishes its settings through
 * environment variables, so a TestInstance has to be built after them. Tests then issue actions
 * and call TakeErrors, which runs frames before it hands over what the error handler gathered.
 * TearDown stops the service before deleting the folder.
 */
#include "Fixtures.h"

#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Function has to match the exported function's real signature: the symbol is looked up by name
// alone, so neither compiler nor linker can check the cast. A missing symbol throws, which
// GoogleTest reports as a failure of the running test.
template <typename Function>
Function Seam(hostsim::Library& library, const char* name) {
  void* symbol = library.Symbol(name);
  if (symbol == nullptr) throw std::runtime_error(std::string("missing test seam ") + name);
  return reinterpret_cast<Function>(symbol);
}

// SetUp builds folder names from this and the sweep below parses them, so both depend on the
// layout prefix, process id, hyphen, test name.
constexpr char kTestFolderPrefix[] = "tarnwick-test-";

// Removes the folders of test processes that no longer run: a test that CTest
// stopped at its time-out never tore down, and the large-file test leaves
// gigabytes behind.
void RemoveFoldersOfEndedTests() {
  std::error_code error;
  // With the error_code overload, a temporary folder that can't be opened yields an end iterator,
  // so the sweep does nothing instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kTestFolderPrefix, 0) != 0) continue;
    char* end = nullptr;
    // sizeof counts the terminating zero, hence the minus one: for "tarnwick-test-4711-Name"
    // parsing starts at offset 14, gives 4711 and leaves end on the hyphen.
    const long pid = std::strtol(name.c_str() + sizeof kTestFolderPrefix - 1, &end, 10);
    // Zero and negative ids must not reach kill, which takes them as process groups.
    if (pid <= 0 || *end != '-') continue;
    // Signal 0 delivers nothing and only tests for existence. A failure other than ESRCH, such as
    // EPERM for another user's process, means the process exists, so its folder stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(entry.path(), error);
  }
}

}  // namespace

hostsim::Library* ExtensionTest::library_ = nullptr;

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison of errors
// shows their texts.
void PrintTo(const ReportedError& error, std::ostream* out) {
  *out << "{\"" << Narrow(error.message) << "\" under \"" << Narrow(error.actionText) << "\"}";
}

TestInstance::TestInstance(hostsim::Library& library, std::uint8_t checkboxBits)
    : instance_(std::make_unique<hostsim::Instance>(library, checkboxBits)) {
  // The handler keeps this, so the object must stay at its address; the unique_ptr member and the
  // declared destructor rule out copying and moving.
  instance_->On(ace::OnError, [this] {
    errors_.push_back({instance_->ExpressionText(ace::Error_Text),
                       instance_->ExpressionText(ace::Error_ActionText)});
  });
}

TestInstance::~TestInstance() {
  EXPECT_EQ(instance_->WrongThreadCalls(), 0);
  EXPECT_EQ(instance_->LateCalls(), 0);
}

// A failed ASSERT leaves only this function, so TakeErrors still returns the errors gathered up to
// then.
void TestInstance::Drain() { ASSERT_TRUE(instance_->RunUntilIdle(20s, 50ms)); }

std::vector<ReportedError> TestInstance::TakeErrors() {
  Drain();
  return std::exchange(errors_, {});
}

bool TestInstance::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The deadline is looked at only after done() has failed, so a condition that already holds
    // succeeds without running a frame, even with a zero time-out.
    if (std::chrono::steady_clock::now() > deadline) return false;
    instance_->HandleOnce();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<ReportedError> TestInstance::WaitForErrors(std::size_t count) {
  // EXPECT is used because ASSERT can't return from a function with a result. After a time-out the
  // errors that did arrive are still returned, and the final drain may add more than count.
  EXPECT_TRUE(WaitUntil([&] { return errors_.size() >= count; })) << "fewer than " << count << " errors";
  return TakeErrors();
}

std::vector<std::u16string> TestInstance::TakeErrorMessages() {
  std::vector<std::u16string> messages;
  for (auto& error : TakeErrors()) messages.push_back(error.message);
  return messages;
}

void ExtensionTest::SetUpTestSuite() {
  // GoogleTest calls this once per suite, but the pointer is shared by all suites derived from
  // ExtensionTest, so later ones reuse the loaded library.
  if (library_ != nullptr) return;
  library_ = new hostsim::Library(TARNWICK_SEAMS_LIBRARY);  // stays loaded for the process
  ASSERT_EQ(library_->Initialize(), 0);
}

void ExtensionTest::ReportFromWorker(hostsim::Instance& instance, const std::u16string& message,
                                     const std::u16string& actionText) {
  Seam<void (*)(Marrowkit::RunObject*, const char16_t*, const char16_t*)>(
      Library(), "TarnwickTestReportFromWorker")(&instance.Object(), message.c_str(),
                                                   actionText.c_str());
}

void ExtensionTest::QueueEventFromWorker(hostsim::Instance& instance, int condition) {
  Seam<void (*)(Marrowkit::RunObject*, int)>(Library(), "TarnwickTestQueueEventFromWorker")(
      &instance.Object(), condition);
}

void ExtensionTest::HoldEventLock(hostsim::Instance& instance, int milliseconds) {
  Seam<void (*)(Marrowkit::RunObject*, int)>(Library(), "TarnwickTestHoldEventLock")(
      &instance.Object(), milliseconds);
}

int ExtensionTest::FullInfoFlags(hostsim::Instance& instance) {
  return Seam<int (*)(Marrowkit::RunObject*)>(Library(), "TarnwickTestFullInfoFlags")(
      &instance.Object());
}

void ExtensionTest::WhileSelectionChurns(hostsim::Instance& instance,
                                         const std::function<void()>& work) {
  // The seam takes a plain function pointer and a void*, so a lambda without captures carries the
  // call and work travels as its context. The const cast away for void* is restored inside the
  // lambda.
  Seam<void (*)(Marrowkit::RunObject*, void (*)(void*), void*)>(
      Library(), "TarnwickTestChurnSelectionWhile")(
      &instance.Object(),
      [](void* context) { (*static_cast<const std::function<void()>*>(context))(); },
      const_cast<std::function<void()>*>(&work));
}

void ServiceTest::SetUp() {
  // A function-local static runs the sweep once per process, before its first service test.
  static const bool swept = (RemoveFoldersOfEndedTests(), true);
  (void)swept;
  directory_ = std::filesystem::temp_directory_path() /
               (kTestFolderPrefix + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(directory_);
  std::filesystem::create_directories(directory_);
  keyFile_ = directory_ / "runner.p12";
  StartService();
}

// A test may call this again for another certificate or keep-alive time: the old service is
// stopped, and the new object gets its projects and account afresh.
void ServiceTest::StartService(storage::CertificateKind certificate, std::chrono::seconds keepAlive) {
  if (service_) service_->Stop();
  storage::ServiceOptions options;
  options.dataDirectory = directory_ / "service";
  options.certificate = certificate;
  options.keepAlive = keepAlive;
  service_ = std::make_unique<storage::LocalStorageService>(options);
  service_->Start();
  service_->AddProject("alpha-1", "1001", "Production");
  service_->AddProject("beta-2", "1002", "Prototype");
  service_->AddProject("gamma-3", "1003", "My Project");
  storage::AccountOptions account;
  account.email = kEmail;
  account.projectIds = {"alpha-1", "beta-2", "gamma-3"};
  account.keyFile = keyFile_;
  service_->AddServiceAccount(account);
  UseService();
}

// Each call resets these variables, so a test's own values must be set after SetUp or StartService
// and before the instance they are meant for. They also clear what an earlier test in the process
// left behind.
void ServiceTest::UseService() {
  ::setenv("TARNWICK_SERVICE_ORIGIN", service_->Origin().c_str(), 1);
  ::setenv("TARNWICK_CA_FILE", service_->CaFile().c_str(), 1);
  ::setenv("TARNWICK_REQUEST_TIMEOUT", "2", 1);
  // No retries unless a test asks for them: a fault is then one try's outcome.
  ::setenv("TARNWICK_RETRY_TIME", "0", 1);
  ::setenv("TARNWICK_RETRY_FIRST_WAIT", "50", 1);
  ::unsetenv("TARNWICK_RESUMABLE_UPLOAD_SIZE");
  ::unsetenv("TARNWICK_KEY_FILE_PASSWORD");
  ::unsetenv("TARNWICK_TOKEN_URL");
  ::unsetenv("TARNWICK_PROJECT_LIST_URL");
  ::unsetenv("TARNWICK_LIST_REPLY_LIMIT");
  ::unsetenv("TARNWICK_OBJECT_TEXT_LIMIT");
}

void ServiceTest::TearDown() {
  if (service_) service_->Stop();
  service_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// A failed check returns from this helper only; callers carry on with their next step.
void ServiceTest::LogIn(TestInstance& instance, const std::u16string& permission) {
  instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), permission});
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  ASSERT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kEmail));
}

void ServiceTest::LogInAndRefresh(TestInstance& instance) {
  LogIn(instance);
  instance->Action(ace::Projects_Refresh);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  // The three projects are those StartService adds, so this number must change with them.
  ASSERT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
}

void ServiceTest::LogInWithBuckets(TestInstance& instance, const std::vector<std::string>& names,
                                   const std::u16string& permission) {
  // The id alpha-1 belongs to the project named Production, which is selected below. The final
  // count expects it to hold no buckets besides these.
  for (const auto& name : names) service_->AddBucket("alpha-1", name);
  LogIn(instance, permission);
  instance->Action(ace::Projects_Refresh);
  instance->Action(ace::Project_SelectByName, {u"Production"});
  instance->Action(ace::Buckets_Refresh);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  ASSERT_EQ(instance->ExpressionInt(ace::Project_BucketCount), static_cast<int>(names.size()));
}

std::vector<storage::RecordedRequest> ServiceTest::RequestsTo(const std::string& pathPrefix) const {
  std::vector<storage::RecordedRequest> matching;
  // rfind from position 0 can match only at the start, and an empty prefix matches every request.
  for (auto& request : service_->Requests())
    if (request.target.rfind(pathPrefix, 0) == 0) matching.push_back(request);
  return matching;
}

std::string ServiceTest::CallService(const std::string& method, const std::string& target,
                                     const std::string& body) {
  httplib::SSLClient client("127.0.0.1", service_->Port());
  client.set_ca_cert_path(service_->CaFile().c_str());
  client.enable_server_certificate_verification(true);
  // The target goes out as given, so callers must percent-encode it themselves.
  client.set_url_encode(false);
  client.set_read_timeout(20, 0);
  const httplib::Headers bearer{{"Authorization", "Bearer " + service_->IssueAccessToken(kEmail, false)}};
  // Anything but GET or PATCH is sent as POST, and a GET ignores the body.
  httplib::Result reply = method == "GET"   ? client.Get(target.c_str(), bearer)
                          : method == "PATCH" ? client.Patch(target.c_str(), bearer, body, "application/json")
                                              : client.Post(target.c_str(), bearer, body, "application/json");
  if (!reply) {
    ADD_FAILURE() << method << " " << target << ": no reply";
    return {};
  }
  // Any other status, even 204, fails the test without ending it, and the body is still returned.
  EXPECT_EQ(reply->status, 200) << method << " " << target << ": " << reply->body;
  return reply->body;
}
