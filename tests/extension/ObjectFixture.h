// A logged-in instance with a project and a bucket selected, against a local
// service that holds the bucket; helpers for the object tests.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "Fixtures.h"

// Memory the host could name with a 32-bit integer, also in a 64-bit build.
struct LowMemory {
  explicit LowMemory(std::size_t size) : size(size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    bytes = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0));
  }
  ~LowMemory() { ::munmap(bytes, size); }
  std::int32_t Address() const { return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(bytes)); }
  std::size_t size;
  char* bytes;
};

class ObjectTest : public ServiceTest {
 protected:
  static constexpr char kBucket[] = "bucket-one";

  void SetUp() override {
    ServiceTest::SetUp();
    service_->AddBucket("alpha-1", kBucket);
    service_->AddBucket("alpha-1", "bucket-two");
  }

  // Logs in, selects alpha-1 and the bucket, and lists its objects.
  void Prepare(TestInstance& instance) {
    instance->On(ace::OnObjectLoop,
                 [this, &instance] { looped_.push_back(instance->ExpressionText(ace::Object_Name)); });
    LogInAndRefresh(instance);
    instance->Action(ace::Project_SelectByID, {u"alpha-1"});
    instance->Action(ace::Buckets_Refresh);
    instance->Action(ace::Bucket_SelectByName, {Widen(kBucket)});
    Refresh(instance);
  }

  // Prepares, then uploads one object, lists the bucket again and selects it.
  void PrepareWithObject(TestInstance& instance, const std::u16string& name, const std::u16string& content) {
    Prepare(instance);
    Upload(instance, name, content);
    Refresh(instance);
    Select(instance, name);
  }

  void Refresh(TestInstance& instance) {
    instance->Action(ace::Objects_Refresh);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }

  void Upload(TestInstance& instance, const std::u16string& name, const std::u16string& content) {
    instance->Action(ace::Object_CreateFromText, {name, content});
    AwaitEvent(instance, ace::OnObjectUploaded);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }

  // Runs frames until the condition runs once more.
  static void AwaitEvent(TestInstance& instance, int condition) {
    ASSERT_TRUE(instance->RunUntilTriggered(condition, std::chrono::seconds(30)));
  }
  // Runs frames until an error arrives; answers it with any that follow at once.
  static std::vector<ReportedError> AwaitErrors(TestInstance& instance) {
    EXPECT_TRUE(instance->RunUntilTriggered(ace::OnError, std::chrono::seconds(30)));
    return instance.TakeErrors();
  }
  // Runs frames until the test holds (work that raises no event).
  template <typename Test>
  static bool Eventually(TestInstance& instance, Test test) {
    for (int i = 0; i < 300; ++i) {
      if (test()) return true;
      instance->RunUntilIdle(std::chrono::milliseconds(100), std::chrono::milliseconds(20));
    }
    return test();
  }

  // Names of the bucket's listed objects, in list order, by the object loop.
  std::vector<std::u16string> Loop(TestInstance& instance, const std::u16string& prefix = u"") {
    looped_.clear();
    instance->Action(ace::Objects_LoopByName, {prefix});
    return std::exchange(looped_, {});
  }

  void Select(TestInstance& instance, const std::u16string& name) {
    instance->Action(ace::Object_SelectByName, {name});
    instance.Drain();
    ASSERT_EQ(instance->ExpressionText(ace::Object_Name), name);
  }

  std::filesystem::path WriteFile(const std::string& name, const std::string& content) {
    const auto path = directory_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The content of a multipart upload (its second part), or the whole body of another.
  static std::string UploadedContent(const storage::RecordedRequest& upload) {
    const std::string type = upload.Header("Content-Type");
    const std::size_t at = type.find("boundary=");
    if (type.rfind("multipart/related", 0) != 0 || at == std::string::npos) return upload.body;
    const std::string boundary = "--" + type.substr(at + 9);
    const std::size_t second = upload.body.find(boundary, boundary.size());
    const std::size_t start = upload.body.find("\r\n\r\n", second) + 4;
    return upload.body.substr(start, upload.body.rfind("\r\n" + boundary + "--") - start);
  }
  // The content type of a multipart upload's content (its second part's), or the request's.
  static std::string UploadedType(const storage::RecordedRequest& upload) {
    const std::string type = upload.Header("Content-Type");
    const std::size_t at = type.find("boundary=");
    if (type.rfind("multipart/related", 0) != 0 || at == std::string::npos) return type;
    const std::string boundary = "--" + type.substr(at + 9);
    const std::size_t second = upload.body.find(boundary, boundary.size());
    const std::size_t start = upload.body.find("Content-Type: ", second) + 14;
    return upload.body.substr(start, upload.body.find("\r\n", start) - start);
  }
  // The object resource a multipart upload sent first.
  static std::string UploadedResource(const storage::RecordedRequest& upload) {
    const std::size_t start = upload.body.find("\r\n\r\n") + 4;
    return upload.body.substr(start, upload.body.find("\r\n--", start) - start);
  }

  std::vector<std::u16string> looped_;

  // Fault rule helper.
  static storage::FaultRule Rule(const std::string& method, const std::string& pathPrefix,
                                 storage::FaultRule::Action action, int status = 500,
                                 std::string body = "", std::string contentType = "application/json") {
    storage::FaultRule rule;
    rule.method = method;
    rule.pathPrefix = pathPrefix;
    rule.action = action;
    rule.status = status;
    rule.body = std::move(body);
    rule.contentType = std::move(contentType);
    return rule;
  }
};
