// Uploads and downloads: targets, bodies, events, the pending count, files
// beyond 2 GiB, memory that cannot be read, failures of every kind, and an
// instance destroyed while transfers run.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "ObjectFixture.h"

namespace {

using Action = storage::FaultRule::Action;
const std::u16string kFromFile = u"Creating object from file";
const std::u16string kFromMemory = u"Creating object from memory";
const std::u16string kToFile = u"Downloading current object to file";
const std::u16string kAsText = u"Reading currently selected object's content";

// A tmpfs of the given size at a new folder, unmounted when it goes.
class SmallFileSystem {
 public:
  static std::unique_ptr<SmallFileSystem> Mount(const std::filesystem::path& at, const char* size,
                                                std::string& why) {
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0)
      return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(at));
    why = "cannot mount a small file system on " + at.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  ~SmallFileSystem() { ::umount2(at_.c_str(), MNT_DETACH); }

 private:
  explicit SmallFileSystem(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

// A slow disk: while set, every write of 64 KiB or more to a regular file
// waits 3 ms first (see write() below).
std::atomic<bool> slowFileWrites{false};

std::string Md5OfFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> block(4 << 20);
  while (in.read(block.data(), block.size()) || in.gcount() > 0)
    EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

// Every write of the process passes here on its way to the system's: the
// test program exports this definition, so the library's calls bind to it.
extern "C" ssize_t write(int descriptor, const void* bytes, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write next = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  struct stat status;
  if (slowFileWrites.load(std::memory_order_relaxed) && count >= 64 * 1024 &&
      ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode))
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return next(descriptor, bytes, count);
}

class ObjectTransferTest : public ObjectTest {
 protected:
  // Files in the test folder whose names show a download's temporary file.
  std::vector<std::string> TemporaryFiles() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_))
      if (entry.path().filename().string().find(".tarnwick-") != std::string::npos)
        found.push_back(entry.path().string());
    return found;
  }

  // Downloads the selected object to target, on a file system without room
  // for it: one error names the file, which stays as it was, and no
  // temporary file is left.
  void ExpectDownloadFailsForWantOfRoom(TestInstance& instance, const std::filesystem::path& target) {
    bool downloaded = false;
    instance->On(ace::OnObjectDownloaded, [&] { downloaded = true; });
    instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
    EXPECT_EQ(AwaitErrors(instance),
              (std::vector<ReportedError>{{u"The file \"" + Widen(target.string()) +
                                               u"\" could not be written (writing the file failed: " +
                                               Widen(std::strerror(ENOSPC)) + u").",
                                           kToFile}}));
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(ReadFile(target), "kept");
    EXPECT_TRUE(TemporaryFiles().empty());
  }

  // Starts a transfer and waits, running no frame, until its reply has asked for one.
  static void Queue(TestInstance& instance, const std::function<void()>& start) {
    const int before = instance->RequestHandleCount();
    start();
    for (int i = 0; i < 6000 && instance->RequestHandleCount() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(instance->RequestHandleCount(), before);
  }
};

TEST_F(ObjectTransferTest, UploadsFromTextWithEncodedNamesAndAnnounceTheRecord) {
  TestInstance instance(Library());
  Prepare(instance);
  std::u16string duringEvent;
  instance->On(ace::OnObjectUploaded, [&] { duringEvent = instance->ExpressionText(ace::Object_Name); });
  service_->ClearRequests();
  instance->Action(ace::Object_CreateFromText, {u"notes/a b.txt", u"gr\u00FC\u00DFe"});
  AwaitEvent(instance, ace::OnObjectUploaded);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  const auto uploads = RequestsTo("/upload/");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  // A multipart upload: the resource with the content's type and MD5, then the content.
  EXPECT_EQ(uploads[0].target, "/upload/storage/v1/b/bucket-one/o?uploadType=multipart&name=notes%2Fa%20b.txt");
  EXPECT_EQ(uploads[0].Header("Content-Type").rfind("multipart/related; boundary=", 0), 0u);
  EXPECT_EQ(UploadedResource(uploads[0]),
            R"({"contentType":"text/plain; charset=utf-8","md5Hash":"/uQNwk0K1qkMYIBSqk6eZg=="})");
  EXPECT_EQ(UploadedContent(uploads[0]), "gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(duringEvent, u"notes/a b.txt");
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"");  // the upload cleared the selection
  EXPECT_EQ(Loop(instance).back(), u"notes/a b.txt");

  // An empty name is refused, after the selection was cleared.
  instance->Action(ace::Object_CreateFromText, {u"", u"c"});
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"");
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"Can't use an empty object name.", u"Creating object from text"}}));
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
}

TEST_F(ObjectTransferTest, UploadsFromFilesWithTheTypeAsGiven) {
  TestInstance instance(Library());
  Prepare(instance);
  const auto path = WriteFile("data.bin", std::string("\0\1\2binary", 9));
  std::u16string pathDuring;
  instance->On(ace::OnObjectUploaded,
               [&] { pathDuring = instance->ExpressionText(ace::Object_UploadedFromPath); });
  instance->Action(ace::Object_CreateFromFile, {u"data", Widen(path.string()), u"text/x-odd; charset=latin1"});
  AwaitEvent(instance, ace::OnObjectUploaded);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  const auto upload = RequestsTo("/upload/").back();
  EXPECT_EQ(UploadedType(upload), "text/x-odd; charset=latin1");
  EXPECT_EQ(UploadedContent(upload), std::string("\0\1\2binary", 9));
  EXPECT_EQ(UploadedResource(upload), R"({"contentType":"text/x-odd; charset=latin1","md5Hash":"fAEns6r9VGk7xUowVaNbMg=="})");
  EXPECT_EQ(pathDuring, Widen(path.string()));

  const auto missing = (directory_ / "missing.txt").string();
  instance->Action(ace::Object_CreateFromFile, {u"m", Widen(missing), u""});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"The filename \"" + Widen(missing) +
                                             u"\" supplied to upload as an object could not be found.",
                                         kFromFile}}));
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
}

// Each upload takes the metadata set for it into its one request (the
// resource, then the content), and clears it; an upload refused before it is
// sent leaves it for the next.
TEST_F(ObjectTransferTest, UploadsCarryTheMetadataSetForThemInOneRequest) {
  TestInstance instance(Library());
  Prepare(instance);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  const auto path = WriteFile("shot.png", big);
  LowMemory memory(16);
  std::memcpy(memory.bytes, "memory bytes", 12);
  struct Case {
    std::u16string name;
    std::function<void()> upload;
    std::string content, type;
  };
  const std::vector<Case> cases = {
      {u"shots/text", [&] { instance->Action(ace::Object_CreateFromText, {u"shots/text", u"text content"}); },
       "text content", "text/plain; charset=utf-8"},
      {u"shots/file", [&] { instance->Action(ace::Object_CreateFromFile, {u"shots/file", Widen(path.string()), u""}); },
       big, "image/png"},
      {u"shots/memory",
       [&] { instance->Action(ace::Object_CreateFromMemory, {u"shots/memory", memory.Address(), 12, u"application/x-raw"}); },
       "memory bytes", "application/x-raw"},
  };
  std::vector<std::u16string> during;
  instance->On(ace::OnObjectUploaded, [&] {
    during = {instance->ExpressionText(ace::Object_Metadata, {u"player"}),
              instance->ExpressionText(ace::Object_Metadata, {u"level"}),
              instance->ExpressionText(ace::Object_ContentType)};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    instance->Action(ace::Upload_SetMetadata, {u"player", u"robin"});
    instance->Action(ace::Upload_SetMetadata, {u"level", u"3"});
    instance->Action(ace::Upload_SetMetadata, {u"level", u"4"});  // replaces
    instance->Action(ace::Object_CreateFromText, {u"", u"refused"});
    ASSERT_EQ(instance.TakeErrors().size(), 1u);
    service_->ClearRequests();
    c.upload();
    AwaitEvent(instance, ace::OnObjectUploaded);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    EXPECT_EQ(during, (std::vector<std::u16string>{u"robin", u"4", Widen(c.type)}));
    const auto uploads = RequestsTo("/upload/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].target.find("uploadType=multipart"), std::string::npos);
    EXPECT_EQ(uploads[0].Header("Content-Type").rfind("multipart/related; boundary=", 0), 0u);
  }
  Refresh(instance);
  for (const Case& c : cases) {
    Select(instance, c.name);
    EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"level"}), u"4");
    EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), static_cast<std::int32_t>(c.content.size()));
    const auto target = directory_ / "back.bin";
    instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
    AwaitEvent(instance, ace::OnObjectDownloaded);
    EXPECT_TRUE(ReadFile(target) == c.content) << Narrow(c.name);
  }

  // Cleared: the next upload carries none.
  service_->ClearRequests();
  Upload(instance, u"shots/plain", u"p");
  EXPECT_EQ(RequestsTo("/upload/").back().body.find("\"metadata\""), std::string::npos);
  instance->Action(ace::Upload_SetMetadata, {u"", u"v"});
  EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{u"Can't set metadata for the next upload, key is blank.",
                                                                u"Setting metadata for next upload"}}));
}

TEST_F(ObjectTransferTest, PendingUploadsFallWhenUploadsEndEitherWay) {
  TestInstance instance(Library());
  Prepare(instance);
  auto refused = Rule("POST", "/upload/", Action::Reply, 503, R"({"error":{"code":503,"message":"full"}})");
  refused.times = 1;
  // The later uploads are held at the service until their count is read: a
  // fixed delay there ran out before the count was read on a loaded run.
  service_->AddFault(refused);
  service_->AddFault(Rule("POST", "/upload/", Action::Hold));
  std::vector<std::u16string> uploaded;
  instance->On(ace::OnObjectUploaded, [&] { uploaded.push_back(instance->ExpressionText(ace::Object_Name)); });
  instance->Action(ace::Object_CreateFromText, {u"first", u"1"});
  // Refused before the others start (a fixed pause was too short on a slow run).
  ASSERT_TRUE(Eventually(instance, [&] { return instance->ExpressionInt(ace::Uploads_PendingCount) == 0; }));
  instance->Action(ace::Object_CreateFromText, {u"second", u"2"});
  instance->Action(ace::Object_CreateFromText, {u"third", u"3"});
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 2);
  service_->ReleaseHeld();
  EXPECT_TRUE(Eventually(instance, [&] { return uploaded.size() == 2; }));
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"HTTP Error 503:\r\nfull", u"Creating object from text"}}));
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::u16string>{u"second", u"third"}));
}

TEST_F(ObjectTransferTest, UploadsFromMemoryCopyAtOnceAndRefuseUnreadableMemory) {
  TestInstance instance(Library());
  Prepare(instance);
  LowMemory memory(3 * 4096);
  ASSERT_NE(memory.bytes, MAP_FAILED);
  std::strcpy(memory.bytes, "hello memory");
  instance->Action(ace::Object_CreateFromMemory, {u"mem", memory.Address(), 12, u"text/plain"});
  std::strcpy(memory.bytes, "reused by the game");
  AwaitEvent(instance, ace::OnObjectUploaded);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(UploadedContent(RequestsTo("/upload/").back()), "hello memory");
  Refresh(instance);
  Select(instance, u"mem");
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), u"hello memory");

  // The page after the content is unmapped, the one after it mapped again.
  ::munmap(memory.bytes + 4096, 4096);
  const std::int32_t start = memory.Address(), gone = start + 4096;
  const std::vector<std::pair<std::int32_t, std::int32_t>> bad = {
      {0, 4}, {gone, 4}, {start, -1}, {start, 8192}, {start, 0x7fffffff},
      {start, 3 * 4096},    // over the hole, to a readable page
      {start + 4000, 200},  // from within a readable page into the hole
      {-4096, 8192}};       // past the end of a 32-bit address space
  service_->ClearRequests();
  for (const auto& [address, length] : bad) {
    SCOPED_TRACE(std::to_string(address) + " " + std::to_string(length));
    instance->Action(ace::Object_CreateFromMemory, {u"bad", address, length, u"text/plain"});
    const auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].actionText, kFromMemory);
  }
  EXPECT_TRUE(RequestsTo("/upload/").empty());
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
}

std::size_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A length the memory does not have must not be met by taking that much of
// the host's memory first.
TEST_F(ObjectTransferTest, UnreadableMemoryIsRefusedWithoutTakingItsLength) {
  TestInstance instance(Library());
  Prepare(instance);
  LowMemory memory(4096);
  ASSERT_NE(memory.bytes, MAP_FAILED);
  ASSERT_EQ(::mprotect(memory.bytes, memory.size, PROT_NONE), 0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current use
  const std::size_t before = PeakResidentKiB();
  instance->Action(ace::Object_CreateFromMemory, {u"big", memory.Address(), 0x30000000, u"text/plain"});
  EXPECT_LT(PeakResidentKiB(), before + 64 * 1024);
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, kFromMemory);
}

// Ranges of more pages than one question to the system holds (1,024): the
// whole range is read, and a hole past the first 1,024 pages is found.
TEST_F(ObjectTransferTest, UploadsFromMemoryOfManyPages) {
  TestInstance instance(Library());
  Prepare(instance);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), pages = 2500;
  LowMemory memory(pages * page);
  ASSERT_NE(memory.bytes, MAP_FAILED);
  for (std::size_t i = 0; i < memory.size; ++i) memory.bytes[i] = static_cast<char>('a' + i % 26);
  const auto length = static_cast<std::int32_t>(2000 * page + 7);
  instance->Action(ace::Object_CreateFromMemory, {u"pages", memory.Address(), length, u"text/plain"});
  AwaitEvent(instance, ace::OnObjectUploaded);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  Refresh(instance);
  Select(instance, u"pages");
  EXPECT_EQ(Narrow(instance->ExpressionText(ace::Object_ContentAsText)),
            std::string(memory.bytes, static_cast<std::size_t>(length)));

  ::munmap(memory.bytes + 1500 * page, page);
  service_->ClearRequests();
  instance->Action(ace::Object_CreateFromMemory, {u"holed", memory.Address(), length, u"text/plain"});
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, kFromMemory);
  EXPECT_TRUE(RequestsTo("/upload/").empty());
}

// A download holds a few blocks whatever the disk's speed: on a slow disk the
// connection waits for the writes instead of keeping the body in memory.
TEST_F(ObjectTransferTest, ADownloadToASlowDiskHoldsOnlyAFewBlocks) {
  TestInstance instance(Library());
  Prepare(instance);
  constexpr std::size_t kMiB = 1 << 20, kSize = 96 * kMiB;
  const auto source = directory_ / "big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    const std::string block(kMiB, 'b');
    for (std::size_t done = 0; done < kSize; done += kMiB) out << block;
  }
  instance->Action(ace::Object_CreateFromFile,
                   {u"big", Widen(source.string()), u"application/octet-stream"});
  AwaitEvent(instance, ace::OnObjectUploaded);
  Refresh(instance);
  Select(instance, u"big");
  const auto copy = directory_ / "copy.bin";
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current use
  const std::size_t before = PeakResidentKiB();
  slowFileWrites = true;
  instance->Action(ace::Object_DownloadToFile, {Widen(copy.string())});
  const bool downloaded = instance->RunUntilTriggered(ace::OnObjectDownloaded, std::chrono::seconds(120));
  slowFileWrites = false;
  ASSERT_TRUE(downloaded);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(std::filesystem::file_size(copy), kSize);
// The sanitizers keep freed buffers resident (a quarantine) or shadow each
// one anew: the bound is read in the plain builds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(PeakResidentKiB(), before + 32 * 1024);
#endif
}

TEST_F(ObjectTransferTest, DownloadsReplaceAFileOnlyWhenTheWholeBodyArrived) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"new bytes");
  const auto target = WriteFile("out/existing.txt", "an older and much longer content");

  std::u16string pathDuring, nameDuring;
  instance->On(ace::OnObjectDownloaded, [&] {
    nameDuring = instance->ExpressionText(ace::Object_Name);
    pathDuring = instance->ExpressionText(ace::Object_DownloadedToPath);
  });
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  AwaitEvent(instance, ace::OnObjectDownloaded);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(ReadFile(target), "new bytes");
  EXPECT_EQ(nameDuring, u"obj");
  EXPECT_EQ(pathDuring, Widen(target.string()));
  // Pinned to the generation the record describes.
  const std::string pinned = RequestsTo("/storage/v1/b/bucket-one/o/obj").back().target;
  EXPECT_EQ(pinned.rfind("/storage/v1/b/bucket-one/o/obj?alt=media&generation=", 0), 0u) << pinned;

  // Refused: the old file stays exactly as it was and no file is left behind.
  std::filesystem::remove(target);
  WriteFile("out/existing.txt", "kept");
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o/obj", Action::Reply, 404,
                          std::string(100 * 1024, 'e'), "text/plain"));
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  const auto errors = AwaitErrors(instance);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, kToFile);
  EXPECT_EQ(errors[0].message.rfind(u"Failed to download object to file. Error status 404:", 0), 0u);
  EXPECT_LE(errors[0].message.size(), 64u * 1024 + 200);  // the body is read no further than 64 KiB
  EXPECT_EQ(ReadFile(target), "kept");
  const auto fresh = directory_ / "out" / "fresh.txt";
  instance->Action(ace::Object_DownloadToFile, {Widen(fresh.string())});
  EXPECT_EQ(AwaitErrors(instance).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_TRUE(TemporaryFiles().empty());
  service_->ClearFaults();

  // A folder that does not exist: nothing is sent.
  service_->ClearRequests();
  const auto nowhere = directory_ / "no-such-folder" / "x.txt";
  instance->Action(ace::Object_DownloadToFile, {Widen(nowhere.string())});
  const auto folderErrors = instance.TakeErrors();
  ASSERT_EQ(folderErrors.size(), 1u);
  EXPECT_EQ(folderErrors[0].actionText, kToFile);
  EXPECT_TRUE(RequestsTo("/storage/v1/b/bucket-one/o/obj").empty());
}

// A download smaller than one block reaches the file only in its last
// flush; on a full file system that flush fails: one error event, the file
// as it was, no temporary file left and no OnObjectDownloaded.
TEST_F(ObjectTransferTest, ADownloadWhoseLastBlockCannotBeWrittenLeavesTheFileAsItWas) {
  const auto full = directory_ / "full";
  std::string why;
  const auto mounted = SmallFileSystem::Mount(full, "size=64k", why);
  if (!mounted) GTEST_SKIP() << why;
  const auto target = full / "existing.txt";
  std::ofstream(target, std::ios::binary) << "kept";
  {
    const int filler = ::open((full / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }

  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", std::u16string(1000, u'x'));
  ExpectDownloadFailsForWantOfRoom(instance, target);
  EXPECT_EQ(instance->ExpressionText(ace::Object_DownloadedToPath), u"");
}

// A download larger than the room left on its file system fails as one
// error that names the file (the room is asked for before the body is
// written, where the file system reserves room; elsewhere a write fails on
// the way): the file as it was, no temporary file left.
TEST_F(ObjectTransferTest, ADownloadLargerThanTheRoomLeftFailsAsAFileThatCannotBeWritten) {
  const auto small = directory_ / "small";
  std::string why;
  const auto mounted = SmallFileSystem::Mount(small, "size=256k", why);
  if (!mounted) GTEST_SKIP() << why;
  const auto target = small / "existing.txt";
  std::ofstream(target, std::ios::binary) << "kept";

  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", std::u16string(3 << 20, u'x'));
  ExpectDownloadFailsForWantOfRoom(instance, target);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(small)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"existing.txt"});
}

// Replies of several workers reach the game in the order they were queued:
// each handle call delivers the oldest error and then the oldest event.
TEST_F(ObjectTransferTest, EventsAndErrorsReachTheGameInTheOrderQueued) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"content");
  const auto queue = [&instance](const std::function<void()>& start) { Queue(instance, start); };
  auto refused = Rule("POST", "/upload/", Action::Reply, 403, R"({"error":{"code":403,"message":"no"}})");
  refused.times = 1;
  auto missing = Rule("GET", "/storage/v1/b/bucket-one/o/obj", Action::Reply, 404, "gone", "text/plain");
  missing.times = 1;
  const auto file = Widen((directory_ / "order.txt").string());
  queue([&] { instance->Action(ace::Object_CreateFromText, {u"up", u"u"}); });
  service_->AddFault(refused);
  queue([&] { instance->Action(ace::Object_CreateFromText, {u"refused", u"r"}); });
  instance->Action(ace::Object_SelectByName, {u"obj"});
  queue([&] { instance->Action(ace::Object_DownloadToFile, {file}); });
  service_->AddFault(missing);
  queue([&] { instance->Action(ace::Object_DownloadToFile, {file}); });
  instance->Action(ace::Object_SelectByName, {u"up"});
  queue([&] { instance->Action(ace::Object_RewriteAnotherWithCurrent, {u"", u"copy"}); });

  std::vector<std::string> delivered;
  instance->On(ace::OnError,
               [&] { delivered.push_back("error: " + Narrow(instance->ExpressionText(ace::Error_ActionText))); });
  for (int condition : {ace::OnObjectDownloaded, ace::OnObjectUploaded, ace::OnObjectRewritten})
    instance->On(condition, [&, condition] {
      delivered.push_back(std::to_string(condition) + ": " + Narrow(instance->ExpressionText(ace::Object_Name)));
    });
  std::vector<std::vector<std::string>> calls;
  std::vector<std::int32_t> answers;
  for (int call = 0; call < 3; ++call) {
    answers.push_back(instance->HandleOnce());
    calls.push_back(std::exchange(delivered, {}));
  }
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"error: Creating object from text", "2: up"},
                       {"error: Downloading current object to file", "1: obj"},
                       {"13: up"}}));
  EXPECT_EQ(answers, (std::vector<std::int32_t>{0, 0, 1}));
}

// After OnObjectDownloaded the game's own selection returns: its bucket when
// listed in the download's project, its object only when listed in the
// download's bucket.
TEST_F(ObjectTransferTest, AfterADownloadEventTheGamesSelectionReturnsWhereListed) {
  struct Case {
    const char* what;
    std::u16string bucket, object;  // what the game selected before the event ran
    std::u16string objectAfter;
  };
  const std::vector<Case> cases = {
      {"another object of the download's bucket", Widen(kBucket), u"other", u"other"},
      {"an object of another bucket", u"bucket-two", u"far", u""},
      {"another bucket", u"bucket-two", u"", u""},
  };
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"o");
  Upload(instance, u"other", u"o");
  instance->Action(ace::Bucket_SelectByName, {u"bucket-two"});
  Refresh(instance);
  Upload(instance, u"far", u"f");
  std::u16string during;
  instance->On(ace::OnObjectDownloaded, [&] {
    during = instance->ExpressionText(ace::Bucket_Name) + u"/" + instance->ExpressionText(ace::Object_Name);
  });
  const auto file = Widen((directory_ / "restored.txt").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    instance->Action(ace::Bucket_SelectByName, {Widen(kBucket)});
    Select(instance, u"obj");
    Queue(instance, [&] { instance->Action(ace::Object_DownloadToFile, {file}); });
    instance->Action(ace::Bucket_SelectByName, {c.bucket});
    if (!c.object.empty()) instance->Action(ace::Object_SelectByName, {c.object});
    instance.Drain();
    EXPECT_EQ(during, u"bucket-one/obj");
    EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), c.bucket);
    EXPECT_EQ(instance->ExpressionText(ace::Object_Name), c.objectAfter);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }
}

// A download's deadline holds until the reply's headers and then moves on
// with each block of its body: a reply that stops moving ends one time-out
// after its last block with the time-out text, a dropped one with the
// connection's failure and no second try; one that keeps moving may take
// longer than a time-out. A failed file download leaves the file as it was.
// A download the game watches: its bytes as they arrive, the transfer under
// way, a second one into the same file refused, and a cancellation that
// leaves the file as it was.
TEST_F(ObjectTransferTest, DownloadsShowTheirProgressAndStopWhenCancelled) {
  using namespace std::chrono_literals;
  const std::string content(40, 'p');
  TestInstance instance(Library());
  PrepareWithObject(instance, u"big", Widen(content));
  EXPECT_FALSE(instance->Condition(ace::Transfers_AnyUnderWay));
  const auto target = WriteFile("out/level.pak", "kept");
  auto rule = Rule("GET", "/storage/v1/b/bucket-one/o/big", Action::Drip, 200, content, "application/octet-stream");
  rule.delay = 50ms;  // two seconds in all
  service_->AddFault(rule);
  bool downloaded = false;
  instance->On(ace::OnObjectDownloaded, [&] { downloaded = true; });
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  EXPECT_TRUE(instance->Condition(ace::Object_TransferUnderWay));
  EXPECT_TRUE(instance->Condition(ace::Transfers_AnyUnderWay));
  EXPECT_EQ(instance->ExpressionInt(ace::Object_TransferBytesTotal), 40);  // the listed size, for a chunked body
  EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionInt(ace::Object_TransferBytesDone) >= 3; }));
  EXPECT_LT(instance->ExpressionInt(ace::Object_TransferBytesDone), 40);
  EXPECT_EQ(instance->ExpressionInt(ace::Transfers_LatestBytesTotal), 40);

  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"The object is already being downloaded into \"" + Widen(target.string()) +
                                             u"\"; wait for it, or cancel it first.",
                                         kToFile}}));
  EXPECT_EQ(RequestsTo("/storage/v1/b/bucket-one/o/big").size(), 1u);

  instance->Action(ace::Object_CancelTransfer);
  EXPECT_FALSE(instance->Condition(ace::Object_TransferUnderWay));
  EXPECT_FALSE(instance->Condition(ace::Transfers_AnyUnderWay));
  EXPECT_EQ(instance->ExpressionInt(ace::Object_TransferBytesDone), 0);
  EXPECT_EQ(AwaitErrors(instance),
            (std::vector<ReportedError>{{u"The request failed: the transfer was cancelled", kToFile}}));
  instance->RunUntilIdle(std::chrono::seconds(5), std::chrono::milliseconds(200));
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_TRUE(TemporaryFiles().empty());

  // Nothing under way: cancelling is no error, and a new download runs.
  instance->Action(ace::Object_CancelTransfer);
  service_->ClearFaults();
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  AwaitEvent(instance, ace::OnObjectDownloaded);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_EQ(instance->ExpressionInt(ace::Transfers_LatestBytesDone), 40);
}

// A cancelled upload leaves no object: one cancelled while its body is
// under way (held by the service) never completes, and one the service had
// whole (and answers late) is deleted again.
TEST_F(ObjectTransferTest, ACancelledUploadLeavesNoObject) {
  TestInstance instance(Library());
  Prepare(instance);
  const auto big = WriteFile("big.bin", std::string(24 * 1024 * 1024, 'b'));
  struct Case {
    std::u16string name, actionText;
    std::function<void()> upload;
    bool wholeBodySent;
  };
  const std::vector<Case> cases = {
      {u"big", kFromFile,
       [&] { instance->Action(ace::Object_CreateFromFile, {u"big", Widen(big.string()), u"application/octet-stream"}); },
       false},
      {u"small", u"Creating object from text", [&] { instance->Action(ace::Object_CreateFromText, {u"small", u"tiny"}); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    service_->ClearFaults();
    // A Hold holds once per test: the service lets go of every later one. A
    // file this large goes up in a resumable session, its bytes in a PUT.
    auto rule = Rule(c.wholeBodySent ? "POST" : "PUT", "/upload/", c.wholeBodySent ? Action::Delay : Action::Hold);
    rule.delay = std::chrono::milliseconds(1000);  // within the tests' time-out
    service_->AddFault(rule);
    bool uploaded = false;
    instance->On(ace::OnObjectUploaded, [&] { uploaded = true; });
    c.upload();
    EXPECT_TRUE(instance->Condition(ace::Transfers_AnyUnderWay));
    ASSERT_TRUE(Eventually(instance, [&] {
      const std::int32_t done = instance->ExpressionInt(ace::Transfers_LatestBytesDone);
      return c.wholeBodySent ? done == instance->ExpressionInt(ace::Transfers_LatestBytesTotal) : done > 0;
    }));
    if (!c.wholeBodySent) {
      EXPECT_LT(instance->ExpressionInt(ace::Transfers_LatestBytesDone), 24 * 1024 * 1024);
    }
    instance->Action(ace::Transfers_CancelLatest);
    EXPECT_FALSE(instance->Condition(ace::Transfers_AnyUnderWay));
    service_->ReleaseHeld();
    const auto errors = AwaitErrors(instance);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].actionText, c.actionText);
    EXPECT_NE(errors[0].message.find(u"the transfer was cancelled"), std::u16string::npos) << Narrow(errors[0].message);
    instance->RunUntilIdle(std::chrono::seconds(5), std::chrono::milliseconds(300));
    EXPECT_FALSE(uploaded);
    service_->ClearFaults();
    EXPECT_TRUE(Eventually(instance, [&] {
      instance->Action(ace::Objects_Refresh);
      return !instance->Condition(ace::Object_Exists, {c.name});
    }));
  }
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
}

TEST_F(ObjectTransferTest, DownloadsEndOnceTheirReplyStopsMoving) {
  using namespace std::chrono_literals;
  const std::string content(6, 'd');
  const std::u16string timedOut = u"The service did not answer within 2 seconds.";
  struct Case {
    const char* what;
    Action action;
    std::chrono::milliseconds delay;
    std::u16string expected;  // the error, or "" when the download succeeds
  };
  const std::vector<Case> cases = {
      {"stalled before the reply", Action::Stall, 6000ms, timedOut},
      {"dripping slower than the time-out", Action::Drip, 2600ms, timedOut},
      {"dropped within the body", Action::CloseMidBody, 0ms, u"connection"},
      {"dripping faster than the time-out", Action::Drip, 600ms, u""},  // 3.6 s in all
  };
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", Widen(content));
  const auto target = directory_ / "out" / "existing.txt";
  for (const std::u16string& actionText : {kToFile, kAsText})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / " + Narrow(actionText));
      std::filesystem::remove(target);
      WriteFile("out/existing.txt", "kept");
      service_->ClearFaults();
      service_->ClearRequests();
      auto rule = Rule("GET", "/storage/v1/b/bucket-one/o/obj", c.action, 200,
                       c.action == Action::Drip ? content : "", "text/plain");
      rule.delay = c.delay;
      service_->AddFault(rule);
      const auto start = std::chrono::steady_clock::now();
      std::u16string text;
      if (actionText == kToFile)
        instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
      else
        text = instance->ExpressionText(ace::Object_ContentAsText);
      if (c.expected.empty()) {
        if (actionText == kToFile) AwaitEvent(instance, ace::OnObjectDownloaded);
        EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
        EXPECT_EQ(actionText == kToFile ? ReadFile(target) : Narrow(text), content);
        continue;
      }
      const auto errors = AwaitErrors(instance);
      if (c.expected == timedOut) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
      }
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].actionText, actionText);
      if (c.expected == timedOut) {
        EXPECT_EQ(errors[0].message, timedOut);
      } else {
        EXPECT_EQ(errors[0].message.rfind(u"The connection to the service at ", 0), 0u)
            << Narrow(errors[0].message);
      }
      EXPECT_EQ(text, u"");
      EXPECT_EQ(ReadFile(target), "kept");
      // Reply bytes had arrived: nothing is sent again.
      if (c.action != Action::Stall) {
        EXPECT_EQ(RequestsTo("/storage/v1/b/bucket-one/o/obj").size(), 1u);
      }
    }
  service_->ClearFaults();
  EXPECT_TRUE(TemporaryFiles().empty());
}

// The service closes idle connections; a download on a pooled connection it
// closed goes out once more on a new one, and the file holds the body once.
TEST_F(ObjectTransferTest, DownloadsAfterTheServiceClosedIdleConnectionsSucceed) {
  using namespace std::chrono_literals;
  StartService(storage::CertificateKind::Trusted, 1s);
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"the whole body");
  const auto target = WriteFile("out/existing.txt", "an older and much longer content");
  std::this_thread::sleep_for(2500ms);
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  AwaitEvent(instance, ace::OnObjectDownloaded);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(ReadFile(target), "the whole body");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), u"the whole body");
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(RequestsTo("/storage/v1/b/bucket-one/o/obj?alt=media").size(), 2u);
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(ObjectTransferTest, ReadsContentAsTextByItsType) {
  TestInstance instance(Library());
  Prepare(instance);
  Upload(instance, u"text", u"gr\u00FC\u00DFe \u2713");
  Upload(instance, u"empty", u"");
  LowMemory memory(16);
  std::memcpy(memory.bytes, "\x89PNG", 4);
  instance->Action(ace::Object_CreateFromMemory, {u"image", memory.Address(), 4, u"image/png"});
  AwaitEvent(instance, ace::OnObjectUploaded);
  // The same word in each charset the content type may name.
  const std::vector<std::tuple<std::u16string, std::string, std::u16string>> charsets = {
      {u"latin1", "caf\xE9", u"text/plain"},
      {u"utf8", "caf\xC3\xA9", u"text/plain; charset=utf-8"},
      {u"utf16le", std::string("c\0a\0f\0\xE9\0", 8), u"text/plain; charset=utf-16le"},
      {u"utf16be", std::string("\0c\0a\0f\0\xE9", 8), u"text/plain; charset=utf-16be"},
      {u"json", "\"caf\xC3\xA9\"", u"application/json"},
      {u"koi8", "caf", u"text/plain; charset=koi8-r"}};
  for (const auto& [name, bytes, type] : charsets) {
    std::memcpy(memory.bytes, bytes.data(), bytes.size());
    instance->Action(ace::Object_CreateFromMemory,
                     {name, memory.Address(), static_cast<std::int32_t>(bytes.size()), type});
    AwaitEvent(instance, ace::OnObjectUploaded);
  }
  Refresh(instance);
  const std::vector<std::tuple<std::u16string, std::u16string, bool>> cases = {
      {u"text", u"gr\u00FC\u00DFe \u2713", false}, {u"empty", u"", false}, {u"image", u"", true},
      {u"latin1", u"caf\u00E9", false}, {u"utf8", u"caf\u00E9", false}, {u"utf16le", u"caf\u00E9", false},
      {u"utf16be", u"caf\u00E9", false}, {u"json", u"\"caf\u00E9\"", false}, {u"koi8", u"", true}};
  for (const auto& [name, text, fails] : cases) {
    SCOPED_TRACE(Narrow(name));
    Select(instance, name);
    EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), text);
    const std::vector<ReportedError> expected =
        fails ? std::vector<ReportedError>{{u"Tried to read an object's content as a string, but an "
                                            u"error occured.",
                                            kAsText}}
              : std::vector<ReportedError>{};
    EXPECT_EQ(instance.TakeErrors(), expected);
  }
}

// An object is read as text up to its limit: one listed past it is refused at
// once and nothing is sent; a reply past it (the object grew, or the service
// floods) is refused at its length or cut off, and its connection closed.
TEST_F(ObjectTransferTest, ContentAsTextKeepsToItsLimit) {
  ::setenv("TARNWICK_OBJECT_TEXT_LIMIT", "1000", 1);
  const std::u16string limit = u"1000 bytes (set by TARNWICK_OBJECT_TEXT_LIMIT)";
  const auto flood = [](bool chunked, std::uint64_t bytes) {
    auto rule = Rule("GET", "/storage/v1/b/bucket-one/o/within", Action::Flood, 200, "text ", "text/plain");
    rule.chunked = chunked;
    rule.floodBytes = bytes;
    return rule;
  };
  struct Case {
    const char* what;
    std::u16string name;
    std::optional<storage::FaultRule> rule;
    std::u16string text, error;
  };
  const std::vector<Case> cases = {
      {"within", u"within", std::nullopt, std::u16string(1000, u'w'), u""},
      {"listed past", u"past", std::nullopt, u"",
       u"The object is 1001 bytes, and at most " + limit + u" are read as text."},
      {"grown past", u"within", flood(false, 1001), u"",
       u"The service's reply is too large: it declares 1001 bytes, and at most " + limit + u" are read for it."},
      {"declared far past", u"within", flood(false, 3000000000), u"",
       u"The service's reply is too large: it declares 3000000000 bytes, and at most " + limit +
           u" are read for it."},
      {"chunked without end", u"within", flood(true, storage::FaultRule::kEndless), u"",
       u"The service's reply is too large: it was cut off after " + limit + u", the most that are read for it."},
  };
  TestInstance instance(Library());
  Prepare(instance);
  Upload(instance, u"within", std::u16string(1000, u'w'));
  Upload(instance, u"past", std::u16string(1001, u'p'));
  Refresh(instance);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Select(instance, c.name);
    service_->ClearRequests();
    if (c.rule) service_->AddFault(*c.rule);
    EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), c.text);
    const std::vector<ReportedError> expected =
        c.error.empty() ? std::vector<ReportedError>{} : std::vector<ReportedError>{{c.error, kAsText}};
    EXPECT_EQ(instance.TakeErrors(), expected);
    EXPECT_EQ(RequestsTo("/storage/v1/b/bucket-one/o/").size(), c.name == u"past" ? 0u : 1u);
    EXPECT_TRUE(instance.WaitUntil([this] { return service_->FloodsRunning() == 0; }, 10s));
    service_->ClearFaults();
  }
}

// Every transfer step answered badly ends in one error event under its own
// description, and the host goes on.
TEST_F(ObjectTransferTest, EveryFailureOfATransferIsOneErrorEvent) {
  struct Fault {
    const char* what;
    Action action;
    int status;
    std::string body, contentType;
  };
  const std::vector<Fault> faults = {
      {"error object", Action::Reply, 500, R"({"error":{"code":500,"message":"broken"}})", "application/json"},
      {"not JSON", Action::Reply, 502, "<html>bad gateway</html>", "text/html"},
      {"dropped connection", Action::CloseMidBody, 200, R"({"kind":"storage#object","id":"cut"})",
       "application/json"},
      {"stall", Action::Stall, 200, "", "application/json"},
      {"truncated body", Action::Truncate, 200, R"({"kind":"storage#object","id":"cut"})", "application/json"},
  };
  struct Step {
    std::u16string actionText;
    std::string method, path;
    std::function<void(TestInstance&)> run;
  };
  const auto file = WriteFile("up.txt", std::string(256 * 1024, 'u'));
  const auto out = directory_ / "down.txt";
  const std::vector<Step> steps = {
      {u"Rebuilding object list for bucket bucket-one", "GET", "/storage/v1/b/bucket-one/o",
       [](TestInstance& i) { i->Action(ace::Objects_Refresh); }},
      {u"Downloading object details into cache for selecting", "GET", "/storage/v1/b/bucket-one/o/",
       [](TestInstance& i) { i->Action(ace::Object_SelectByName, {u"unlisted"}); }},
      {u"Creating object from text", "POST", "/upload/",
       [](TestInstance& i) { i->Action(ace::Object_CreateFromText, {u"t", u"text"}); }},
      {kFromFile, "POST", "/upload/",
       [&](TestInstance& i) { i->Action(ace::Object_CreateFromFile, {u"f", Widen(file.string()), u""}); }},
      {kToFile, "GET", "/storage/v1/b/bucket-one/o/",
       [&](TestInstance& i) { i->Action(ace::Object_DownloadToFile, {Widen(out.string())}); }},
      {kAsText, "GET", "/storage/v1/b/bucket-one/o/",
       [](TestInstance& i) { i->ExpressionText(ace::Object_ContentAsText); }},
      {u"Deleting current object", "DELETE", "/storage/v1/b/bucket-one/o/",
       [](TestInstance& i) { i->Action(ace::Object_DeleteCurrent); }},
      {u"Setting metadata on current object", "PATCH", "/storage/v1/b/bucket-one/o/",
       [](TestInstance& i) { i->Action(ace::Object_SetMetadata, {u"k", u"v"}); }},
      {u"Rewriting current object with another", "POST", "/storage/v1/b/bucket-one/o/",
       [](TestInstance& i) { i->Action(ace::Object_RewriteCurrentWithAnother, {u"", u"listed"}); }},
  };
  TestInstance instance(Library());
  Prepare(instance);
  Upload(instance, u"listed", std::u16string(1000, u'l'));
  Refresh(instance);
  for (const Fault& fault : faults)
    for (const Step& step : steps) {
      // A media body cut short with a Content-Length that fits it looks whole.
      if (fault.action == Action::Truncate && (step.actionText == kToFile || step.actionText == kAsText))
        continue;
      SCOPED_TRACE(std::string(fault.what) + " / " + Narrow(step.actionText));
      Select(instance, u"listed");
      service_->ClearFaults();
      auto rule = Rule(step.method, step.path, fault.action, fault.status, fault.body, fault.contentType);
      rule.delay = std::chrono::milliseconds(3000);  // past the tests' 2 s time-out
      service_->AddFault(rule);
      step.run(instance);
      const auto errors = AwaitErrors(instance);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].actionText, step.actionText);
      EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
    }
  service_->ClearFaults();
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(out));
  // The model's lock is free: a continuation can still publish.
  Upload(instance, u"after", u"a");
  EXPECT_TRUE(instance->Condition(ace::Object_Exists, {u"after"}));
}

TEST_F(ObjectTransferTest, DestroyingTheInstanceStopsItsTransfers) {
  const auto file = WriteFile("up.bin", std::string(4 << 20, 'u'));
  const auto out = directory_ / "down.bin";
  {
    TestInstance instance(Library());
    PrepareWithObject(instance, u"big", std::u16string(1 << 20, u'b'));
    service_->SetRewriteBytesPerCall(1024);
    auto slow = Rule("", "/", Action::Delay);
    slow.delay = std::chrono::milliseconds(200);
    service_->AddFault(slow);
    instance->Action(ace::Object_CreateFromFile, {u"up", Widen(file.string()), u""});
    instance->Action(ace::Object_DownloadToFile, {Widen(out.string())});
    instance->Action(ace::Object_RewriteAnotherWithCurrent, {u"", u"copy"});
    instance->Destroy();
  }
  // The chains end on their own; afterwards nothing of them is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  service_->ClearFaults();
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(out));
  int open = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const auto linked = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (linked.find(directory_.string()) == 0 && linked.find("/service") == std::string::npos) ++open;
  }
  EXPECT_EQ(open, 0);
  const auto rewrites = RequestsTo("/storage/v1/b/bucket-one/o/big/rewriteTo/");
  EXPECT_LT(rewrites.size(), 1024u);  // it did not run to its end
}

// A replaced target keeps its permissions, and the temporary files that a
// game which crashed left beside it go with the next download to it; those
// of other targets, of other names, and one a running download holds stay.
TEST_F(ObjectTransferTest, ATargetKeepsItsPermissionsAndAbandonedTemporariesGo) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"new content");
  const auto other = WriteFile("other.txt.tarnwick-00000000", "another target's");
  for (const ::mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    const auto target = WriteFile("kept-" + std::to_string(mode) + ".txt", "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    const std::string base = target.string() + ".tarnwick-";
    const std::vector<std::filesystem::path> abandoned = {WriteFile(target.filename().string() + ".tarnwick-0123abcd", "a"),
                                                          WriteFile(target.filename().string() + ".tarnwick-deadbeef", "b")};
    const std::vector<std::filesystem::path> kept = {WriteFile(target.filename().string() + ".tarnwick-notmine!", "c"),
                                                     WriteFile(target.filename().string() + ".tarnwick-1234", "d"),
                                                     WriteFile(target.filename().string() + ".tarnwick-11111111", "e")};
    const int held = ::open(kept.back().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a running download of another game holds its own
    instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
    AwaitEvent(instance, ace::OnObjectDownloaded);
    ::close(held);
    EXPECT_EQ(ReadFile(target), "new content");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    for (const auto& path : abandoned) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) std::filesystem::remove(path);
  }
  EXPECT_TRUE(std::filesystem::exists(other));
  std::filesystem::remove(other);
  EXPECT_TRUE(TemporaryFiles().empty());
}

// A game that ends while a download is under way leaves no temporary file:
// the runner's process ends with the download's reply held back.
TEST_F(ObjectTransferTest, AGameThatEndsDuringADownloadLeavesNoTemporaryFile) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"content");
  const auto target = WriteFile("ended.txt", "before");
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o/obj", Action::Hold));
  const auto script = directory_ / "ends.json";
  std::ofstream(script) << R"({"on start": [
      {"action": "Account_ServiceLogin", "args": [")" << keyFile_.string() << R"(", ")" << kEmail << R"(", "read-only"]},
      {"action": "Projects_Refresh"}, {"action": "Project_SelectByID", "args": ["alpha-1"]},
      {"action": "Buckets_Refresh"}, {"action": "Bucket_SelectByName", "args": ["bucket-one"]},
      {"action": "Objects_Refresh"}, {"action": "Object_SelectByName", "args": ["obj"]},
      {"action": "Object_DownloadToFile", "args": [")" << target.string() << R"("]}]})";
  // The process ends with the download's objects in use: a sanitized build
  // must not count them as leaked.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string command = "ASAN_OPTIONS='" + std::string(sanitizer != nullptr ? sanitizer : "") +
                              ":detect_leaks=0' '" + TARNWICK_RUN + "' --library '" + TARNWICK_SEAMS_LIBRARY + "' '" +
                              script.string() + "' > '" + (directory_ / "run.out").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(directory_ / "run.out");
  EXPECT_EQ(ReadFile(target), "before");
  EXPECT_TRUE(TemporaryFiles().empty());
  service_->ReleaseHeld();
}

// Frames until `condition` runs, or until an error arrives first (false), so a
// failed transfer shows its error text at once instead of at the time-out.
bool AwaitEventOrError(TestInstance& instance, int condition, std::chrono::seconds limit) {
  instance->ClearTriggered();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (instance->RunUntilTriggered(condition, std::chrono::seconds(1))) return true;
    const auto& triggered = instance->Triggered();
    if (std::find(triggered.begin(), triggered.end(), ace::OnError) != triggered.end()) return false;
  }
  return false;
}

TEST_F(ObjectTransferTest, FilesBeyondTwoGibibytesGoUpAndDownIntact) {
  constexpr std::int64_t kSize = std::int64_t{2560} << 20;  // 2.5 GiB, sparse but for a few marks
  // The service's copy and the download are written out in full.
  constexpr std::uintmax_t kDiskNeeded = 2 * static_cast<std::uintmax_t>(kSize) + (512u << 20);
  const auto free = std::filesystem::space(directory_).available;
  if (free < kDiskNeeded)
    GTEST_SKIP() << "needs " << (kDiskNeeded >> 20) << " MiB free in " << directory_ << ", has " << (free >> 20);
  const auto source = directory_ / "large.bin";
  {
    std::ofstream out(source, std::ios::binary);
    for (const std::int64_t at : {std::int64_t{0}, std::int64_t{(2048ll << 20) + 7}, kSize - 6}) {
      out.seekp(at);
      out << "mark" << at;
    }
  }
  std::filesystem::resize_file(source, kSize);
  TestInstance instance(Library());
  Prepare(instance);
  // Each step says when it ended, so a run that CTest stops shows how far it came.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&start] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  };
  instance->Action(ace::Object_CreateFromFile, {u"large", Widen(source.string()), u"application/octet-stream"});
  const bool uploaded = AwaitEventOrError(instance, ace::OnObjectUploaded, std::chrono::minutes(5));
  std::cout << "upload ended after " << elapsed() << " s" << std::endl;
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  ASSERT_TRUE(uploaded);
  Refresh(instance);
  Select(instance, u"large");
  EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), 2147483647);
  const auto copy = directory_ / "large-copy.bin";
  instance->Action(ace::Object_DownloadToFile, {Widen(copy.string())});
  const bool downloaded = AwaitEventOrError(instance, ace::OnObjectDownloaded, std::chrono::minutes(5));
  std::cout << "download ended after " << elapsed() << " s" << std::endl;
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  ASSERT_TRUE(downloaded);
  ASSERT_EQ(std::filesystem::file_size(copy), static_cast<std::uintmax_t>(kSize));
  EXPECT_TRUE(Md5OfFile(copy) == Md5OfFile(source));
  std::cout << "compared after " << elapsed() << " s" << std::endl;
}
