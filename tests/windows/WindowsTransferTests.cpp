// Uploads and downloads of the Windows library: files on paths of any
// characters, memory given by address, files another program holds, missing
// folders, an existing file kept when a download fails, and files beyond
// 2 GiB, each against the local storage service.
#include <sys/statvfs.h>

#include <fstream>
#include <future>
#include <thread>

#include "WineHost.h"

namespace wine {
namespace {

// Runs upload and download scripts through the Windows library under Wine, then checks the printed
// events, the files on disk and the requests the local service recorded. The tests put Windows
// paths into environment variables, and the script texts name them as ${...}. Helpers read a file
// whole, list a folder and run a script while a second program holds a file. The last two tests
// work with very large files, one to end the process during an upload and one to compare a full
// round trip.
std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so comparing with a non-empty text also proves that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsTransferTest : public WindowsServiceTest {
 protected:
  // The folder's entries, so that a test sees no temporary file left behind.
  std::vector<std::string> Entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs the steps while lock-file.exe holds the file shut to every other
  // opener, or, with `writing`, open for writing and sharing reading only.
  Outcome WhileLocked(const std::filesystem::path& file, const std::string& script,
                  const std::map<std::string, std::string>& environment, bool writing = false) {
    const auto marker = directory_ / "locked";
    std::filesystem::remove(marker);
    auto holder = std::async(std::launch::async, [&] {
      std::vector<std::string> command = {Tool("lock-file.exe").string(), WindowsPath(file), "20",
                                          WindowsPath(marker)};
      if (writing) command.push_back("writing");
      return Wine(command, {});
    });
    for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(marker));
    Outcome run = Script(script, environment);
    holder.wait();
    return run;
  }
};

TEST_F(WindowsTransferTest, UploadsFromFilesOnAnyPathAndFromMemory) {
  const auto source = directory_ / "sauvegarde-セーブ.txt";
  std::ofstream(source, std::ios::binary) << "level 7, 120 coins";
  auto environment = ServiceEnvironment();
  environment["SOURCE"] = WindowsPath(source);
  const Outcome run = Script(ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromFile", "args": ["saves/slot-1.txt", "${SOURCE}", ""]},
      {"wait": "OnObjectUploaded"},
      {"action": "Object_CreateFromMemory", "args": ["saves/memory.bin", {"address of": "from memory"}, 11, "application/octet-stream"]},
      {"wait": "OnObjectUploaded"},
      {"action": "Object_CreateFromMemory", "args": ["saves/nowhere.bin", 16, 64, "application/octet-stream"]},)",
                                    R"js("OnObjectUploaded": [{"print": ["uploaded ", {"expr": "Object_Name"}, " (",
                                          {"expr": "Object_Size"}, " bytes, ", {"expr": "Object_ContentType"}, ")"]}])js"),
                         environment);
  EXPECT_EQ(run.code, 0) << run.out;
  // The reason is the system's own text for the address.
  const std::string before = "event OnBucketSelected\n"
                             "logged in as runner@tarnwick-test.example, bucket windows-saves\n"
                             "event OnObjectUploaded\n"
                             "uploaded saves/slot-1.txt (18 bytes, text/plain)\n"
                             "event OnObjectUploaded\n"
                             "uploaded saves/memory.bin (11 bytes, application/octet-stream)\n"
                             "end\n"
                             "event OnError\n"
                             "error: Can't read 64 bytes of content at address 16: the memory at that address "
                             "cannot be read (";
  const std::string after = "). / Creating object from memory\n";
  EXPECT_EQ(run.out.substr(0, before.size()), before) << run.out;
  EXPECT_GT(run.out.size(), before.size() + after.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), after.size())), after) << run.out;
  std::vector<std::string> bodies;
  for (const auto& request : service_->Requests())
    if (request.method == "POST" && request.target.find("/upload/") == 0) {
      // Multipart uploads: the resource with the MD5, then the content between its boundaries.
      const std::string& body = request.body;
      const std::size_t start = body.find("\r\n\r\n", body.find("\r\n--", body.find("md5Hash"))) + 4;
      bodies.push_back(body.substr(start, body.rfind("\r\n--") - start));
    }
  EXPECT_EQ(bodies, (std::vector<std::string>{"level 7, 120 coins", "from memory"}));
}

TEST_F(WindowsTransferTest, DownloadsReplaceTheTargetWholeOrLeaveItAsItWas) {
  const auto folder = directory_ / "téléchargements-下载";
  std::filesystem::create_directories(folder);
  const auto target = folder / "partie.txt";
  std::ofstream(target, std::ios::binary) << "the old save";
  auto environment = ServiceEnvironment();
  environment["TARGET"] = WindowsPath(target);
  environment["NO_FOLDER"] = WindowsPath(directory_ / "missing" / "partie.txt");
  // Both runs below start with these steps, so each uploads the object before it tries to download
  // it.
  const std::string upload = LogInSteps() + R"(
      {"action": "Object_CreateFromText", "args": ["saves/slot-2.txt", "the new save"]},
      {"wait": "OnObjectUploaded"},
      {"action": "Object_SelectByName", "args": ["saves/slot-2.txt"]},)";
  const std::string handlers =
      R"("OnObjectDownloaded": [{"print": ["downloaded to ", {"expr": "Object_DownloadedToPath"}]}])";

  // A refused download leaves the old file; so does a folder that is missing.
  service_->AddFault({"GET", "/storage/v1/b/windows-saves/o/", storage::FaultRule::Action::Reply, 503,
                      R"({"error": {"code": 503, "message": "Try later."}})"});
  // The first download meets the 503 reply. The second names a folder that was never created, and
  // its message must speak of opening the file, not of the status.
  const Outcome refused = Script(ScriptWith(upload + R"(
      {"action": "Object_DownloadToFile", "args": ["${TARGET}"]},
      {"wait": "OnError"},
      {"action": "Object_DownloadToFile", "args": ["${NO_FOLDER}"]},)", handlers), environment);
  EXPECT_NE(refused.out.find("error: Failed to download object to file. Error status 503"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("could not be opened for writing"), std::string::npos) << refused.out;
  EXPECT_EQ(ReadFile(target), "the old save");
  // Together with the content check above, this shows that neither a changed target nor a leftover
  // file remains after the two failures.
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"partie.txt"});

  service_->ClearFaults();
  const Outcome done = Script(ScriptWith(upload + R"(
      {"action": "Object_DownloadToFile", "args": ["${TARGET}"]},
      {"wait": "OnObjectDownloaded"},)", handlers), environment);
  EXPECT_NE(done.out.find("downloaded to " + WindowsPath(target)), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("error: "), std::string::npos) << done.out;
  EXPECT_EQ(ReadFile(target), "the new save");
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"partie.txt"});
}

TEST_F(WindowsTransferTest, FilesAnotherProgramHoldsAreErrorEventsAndStayAsTheyWere) {
  const auto held = directory_ / "held.sav";
  std::ofstream(held, std::ios::binary) << "held by another program";
  auto environment = ServiceEnvironment();
  environment["HELD"] = WindowsPath(held);

  const Outcome upload = WhileLocked(held, ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromFile", "args": ["saves/held.sav", "${HELD}", "application/octet-stream"]},)"),
                                 environment);
  EXPECT_NE(upload.out.find("error: The file \"" + WindowsPath(held) + "\" could not be opened for reading ("),
            std::string::npos)
      << upload.out;

  // A program still writing the file lets others read it, but not an upload,
  // which could send a file half written.
  const Outcome uploadWhileWritten = WhileLocked(held, ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromFile", "args": ["saves/held.sav", "${HELD}", "application/octet-stream"]},)"),
                                 environment, true);
  EXPECT_NE(uploadWhileWritten.out.find("error: The file \"" + WindowsPath(held) +
                                        "\" could not be opened for reading ("),
            std::string::npos)
      << uploadWhileWritten.out;

  const Outcome download = WhileLocked(held, ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromText", "args": ["saves/slot-3.txt", "newer"]},
      {"wait": "OnObjectUploaded"},
      {"action": "Object_SelectByName", "args": ["saves/slot-3.txt"]},
      {"action": "Object_DownloadToFile", "args": ["${HELD}"]},)"),
                                   environment);
  EXPECT_NE(download.out.find("error: The file \"" + WindowsPath(held) + "\" could not be replaced ("),
            std::string::npos)
      << download.out;
  EXPECT_EQ(ReadFile(held), "held by another program");
  for (const auto& name : Entries(directory_)) EXPECT_EQ(name.find(".tarnwick-"), std::string::npos) << name;
}

TEST_F(WindowsTransferTest, TheGameMayEndWhileATransferIsInFlight) {
  // The runner ends the process once the object is idle, which it is while
  // the long upload still runs: the library, detached with its threads
  // stopped, must let the process end (a stopped run answers 124).
  const auto source = directory_ / "large.bin";
  // resize_file needs an existing file, so an empty one is made first and then grown to 1 GiB,
  // which reads as zeros.
  std::ofstream(source, std::ios::binary).close();
  std::filesystem::resize_file(source, 1ull << 30);
  auto environment = ServiceEnvironment();
  environment["SOURCE"] = WindowsPath(source);
  const auto script = directory_ / "quit.json";
  // There is no wait after the upload, so the script reaches its end while the transfer is under
  // way.
  std::ofstream(script) << ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromFile", "args": ["large.bin", "${SOURCE}", "application/octet-stream"]},)");
  const Outcome run = Wine({Runner().string(), "--library", WindowsPath(Library()), WindowsPath(script)},
                           environment, {}, 60);
  EXPECT_EQ(run.code, 0) << run.out;
  // The exact text matters: an OnObjectUploaded or OnError event would add lines, so the process
  // must have ended before the upload came to any result.
  EXPECT_EQ(run.out, "event OnBucketSelected\nlogged in as runner@tarnwick-test.example, bucket windows-saves\nend\n");
}

// A replaced target keeps its attributes, and the temporary files a game
// that crashed left beside it go with the next download to it; a game that
// ends during a download leaves none of its own.
TEST_F(WindowsTransferTest, DownloadsKeepTheTargetsAttributesAndLeaveNoTemporaryFiles) {
  const auto target = directory_ / "slot.sav";
  std::ofstream(target, std::ios::binary) << "the old save";
  std::ofstream(directory_ / "slot.sav.tarnwick-0123abcd", std::ios::binary) << "abandoned";
  std::ofstream(directory_ / "slot.sav.tarnwick-notmine!", std::ios::binary) << "another program's";
  ASSERT_EQ(Wine({"attrib", "+h", WindowsPath(target)}, {}).code, 0);
  auto environment = ServiceEnvironment();
  environment["TARGET"] = WindowsPath(target);
  const std::string upload = LogInSteps() + R"(
      {"action": "Object_CreateFromText", "args": ["saves/slot.sav", "the new save"]},
      {"wait": "OnObjectUploaded"},
      {"action": "Object_SelectByName", "args": ["saves/slot.sav"]},
      {"action": "Object_DownloadToFile", "args": ["${TARGET}"]},)";
  const Outcome done = Script(ScriptWith(upload + R"(
      {"wait": "OnObjectDownloaded"},)"), environment);
  EXPECT_EQ(done.out.find("error: "), std::string::npos) << done.out;
  EXPECT_EQ(ReadFile(target), "the new save");
  const Outcome attributes = Wine({"attrib", WindowsPath(target)}, {});
  EXPECT_EQ(attributes.out.substr(0, 5), "A   H") << attributes.out;
  EXPECT_EQ(Entries(directory_), (std::vector<std::string>{"account.p12", "service", "slot.sav",
                                                            "slot.sav.tarnwick-notmine!"}));

  // The runner ends its process once the object is idle, the download's
  // reply held back meanwhile.
  storage::FaultRule hold;
  hold.method = "GET";
  hold.pathPrefix = "/storage/v1/b/windows-saves/o/";
  hold.action = storage::FaultRule::Action::Hold;
  service_->AddFault(hold);
  const Outcome ended = Script(ScriptWith(upload), environment);
  service_->ReleaseHeld();
  EXPECT_EQ(ended.out.find("error: "), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(target), "the new save");
  EXPECT_EQ(Entries(directory_), (std::vector<std::string>{"account.p12", "service", "slot.sav",
                                                            "slot.sav.tarnwick-notmine!"}));
}

// An upload whose service stops reading (its socket buffers full, the write
// pending) ends at the request time-out, as on Linux: the service stalls for
// 40 s, the time-out is 3 s.
TEST_F(WindowsTransferTest, AStalledUploadEndsAtItsTimeOut) {
  const auto source = directory_ / "large.bin";
  std::ofstream(source, std::ios::binary).close();
  std::filesystem::resize_file(source, 64ull << 20);
  auto environment = ServiceEnvironment();
  environment["SOURCE"] = WindowsPath(source);
  environment["TARNWICK_REQUEST_TIMEOUT"] = "3";
  storage::FaultRule stall;
  stall.method = "POST";
  stall.pathPrefix = "/upload/";
  stall.action = storage::FaultRule::Action::Stall;
  stall.delay = std::chrono::seconds(40);
  stall.times = 1;
  service_->AddFault(stall);
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = Script(ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromFile", "args": ["large.bin", "${SOURCE}", "application/octet-stream"]},
      {"wait": "OnError"},)"),
                             environment);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "event OnBucketSelected\nlogged in as runner@tarnwick-test.example, bucket windows-saves\n"
                     "event OnError\nerror: The service did not answer within 3 seconds. / Creating object from file\n"
                     "end\n");
  // The login and the start of wine take a few seconds of their own.
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 25.0);
}

TEST_F(WindowsTransferTest, FilesBeyondTwoGibibytesGoUpAndDownIntact) {
  // 2.5 GiB, or as many MiB as TARNWICK_LARGE_FILE_MIB says (for a quick look).
  const char* mebibytes = std::getenv("TARNWICK_LARGE_FILE_MIB");
  // The shift turns MiB into bytes: 2560 becomes 2684354560.
  const std::uint64_t kSize = (mebibytes != nullptr ? std::stoull(mebibytes) : 2560ull) << 20;
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(directory_.c_str(), &disk), 0);
  // The cast makes the product 64 bits wide even where the field is narrower.
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  // Room for the source and its copy plus 512 MiB to spare, which is 5632 MiB at the default size.
  // Too little space skips the test instead of failing it.
  if (free < 2 * kSize + (512ull << 20))
    GTEST_SKIP() << "the disk has " << (free >> 20) << " MiB free; the test needs " << ((2 * kSize) >> 20) + 512;
  // Sparse, with marks that show each part arrived where it belongs.
  const auto source = directory_ / "large.bin";
  {
    std::ofstream out(source, std::ios::binary);
    // Each mark spells its own offset, so a part that lands elsewhere shows up in the comparison.
    // At the default size the last is "mark@2684354496", 15 characters, which fits in the final 64
    // bytes.
    std::vector<std::uint64_t> marks = {0, kSize / 2 + 7, kSize - 64};
    // The text starts at 2147483645, so three of its characters lie before the line and the rest
    // after it. A smaller file leaves it out, since writing there would make the file longer.
    if (kSize > (1ull << 31)) marks.push_back((1ull << 31) - 3);  // across the 2 GiB line
    for (const std::uint64_t at : marks) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "mark@" << at;
    }
    // Seeking alone does not lengthen a file; writing the last byte does, and gives it exactly
    // kSize bytes.
    out.seekp(static_cast<std::streamoff>(kSize - 1));
    out.put('!');
  }
  ASSERT_EQ(std::filesystem::file_size(source), kSize);
  const auto target = directory_ / "large-copy.bin";
  auto environment = ServiceEnvironment();
  environment["TARNWICK_REQUEST_TIMEOUT"] = "120";
  environment["SOURCE"] = WindowsPath(source);
  environment["TARGET"] = WindowsPath(target);
  const Outcome run = Script(ScriptWith(LogInSteps() + R"(
      {"action": "Object_CreateFromFile", "args": ["large.bin", "${SOURCE}", "application/octet-stream"]},
      {"wait": "OnObjectUploaded"},
      {"action": "Object_SelectByName", "args": ["large.bin"]},
      {"print": ["uploaded ", {"expr": "Object_Size"}]},
      {"action": "Object_DownloadToFile", "args": ["${TARGET}"]},
      {"wait": "OnObjectDownloaded"},
      {"print": "downloaded"},)"),
                             environment, {}, {}, {}, 500);
  // The host's integers have 32 bits: the size expression stops at the largest.
  const std::uint64_t shownSize = std::min<std::uint64_t>(kSize, 2147483647);
  EXPECT_NE(run.out.find("uploaded " + std::to_string(shownSize) + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("downloaded\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("error: "), std::string::npos) << run.out;
  ASSERT_EQ(std::filesystem::file_size(target), kSize);
  // cmp compares the files piece by piece, where ReadFile would hold both in memory. It answers 0
  // only if every byte is equal.
  EXPECT_EQ(std::system(("cmp -s '" + source.string() + "' '" + target.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace wine
