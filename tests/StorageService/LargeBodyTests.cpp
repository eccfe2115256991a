// The 64-bit tarnwick-storage program (build-service/) takes a media upload whose
// declared length passes 4 GiB - 1, the most a 32-bit size_t holds: the HTTP library
// of the i386 build never hands such a body to the upload. One test sends a few MiB
// of such a body, enough to see them stored, and ends the connection; the other
// (a test of its own in CTest, taking turns on the disk) stores a whole 5 GiB object.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kEmail[] = "mover@storage-test.example";
constexpr char kBucket[] = "large-bodies";
constexpr std::uint64_t kDeclared = 5ull << 30;  // 5 GiB
constexpr std::size_t kSent = 8u << 20;          // of which this much is sent
constexpr std::size_t kBlock = 1u << 20;

// TARNWICK_STORAGE_PROGRAM in the environment runs another build of the service.
std::string Program() {
  const char* chosen = std::getenv("TARNWICK_STORAGE_PROGRAM");
  return chosen ? chosen : TARNWICK_SERVICE_PROGRAM;
}

// A command's standard output without its last line end; its errors go to the test's.
std::string Output(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  status = pipe ? ::pclose(pipe) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The size of the upload's temporary file in the objects folder; -1 while there is none.
long long TemporarySize(const fs::path& objects) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(objects, error)) {
    if (entry.path().filename().string().rfind("tmp-", 0) != 0) continue;
    const auto size = fs::file_size(entry.path(), error);
    return error ? 0 : static_cast<long long>(size);
  }
  return -1;
}

// A TLS connection that checks the service's certificate, for a request that no HTTP
// client library of an i386 build can make: its lengths are a 32-bit size_t too.
class Connection {
 public:
  Connection(int port, const std::string& caFile) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{30, 0};  // a service that stops reading or answering fails the call instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssl_ = SSL_new(context_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    open_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_connect(ssl_) == 1;
  }
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open() const { return open_; }

  bool Write(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const int count = SSL_write(ssl_, bytes.data() + at, static_cast<int>(bytes.size() - at));
      if (count <= 0) return false;
      at += static_cast<std::size_t>(count);
    }
    return true;
  }

  // One whole reply (a body of the declared Content-Length), waiting for it; "" when
  // the connection ends first.
  std::string Reply() {
    std::string reply;
    char buffer[4096];
    for (std::size_t end = std::string::npos, length = 0;;) {
      if (end == std::string::npos && (end = reply.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = reply.find("Content-Length: ");
        length = at < end ? std::strtoul(reply.c_str() + at + 16, nullptr, 10) : 0;
      }
      if (end != std::string::npos && reply.size() >= end + 4 + length) return reply;
      const int count = SSL_read(ssl_, buffer, sizeof buffer);
      if (count <= 0) return "";
      reply.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // What the service has answered so far, without waiting; "closed" when it ended the
  // connection.
  std::string Answered() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string answer;
    char buffer[4096];
    for (;;) {
      const int count = SSL_read(ssl_, buffer, sizeof buffer);
      if (count > 0) {
        answer.append(buffer, static_cast<std::size_t>(count));
        continue;
      }
      if (SSL_get_error(ssl_, count) != SSL_ERROR_WANT_READ) answer += "closed";
      return answer;
    }
  }

  // Ends the connection without a TLS close, as a client that went away.
  void Drop() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    context_ = nullptr;
    fd_ = -1;
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool open_ = false;
};

// The program serving a data directory of its own: a project, an account with a token
// and one bucket, all made with its own commands.
class StorageProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("tarnwick-storage-program-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    std::signal(SIGPIPE, SIG_IGN);  // a service that closes on a write fails the write, not the test program
    program_ = Program();
    ASSERT_EQ(::access(program_.c_str(), X_OK), 0)
        << program_ << " is missing; scripts/build.sh builds it in build-service/";
    const std::string data = " --data " + (directory_ / "data").string();
    for (const std::string& command :
         {" add-project" + data + " --id large-1 --number 1101 --name Large",
          " add-account" + data + " --email " + kEmail + " --projects large-1 --key-file " +
              (directory_ / "mover.p12").string(),
          " add-bucket" + data + " --project large-1 --name " + kBucket}) {
      int status = 0;
      const std::string out = Output(program_ + command, status);
      ASSERT_EQ(status, 0) << command << ": " << out;
    }
    int status = 0;
    token_ = Output(program_ + " token" + data + " --email " + kEmail, status);
    ASSERT_EQ(status, 0) << token_;
    Serve();
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      int status = 0;
      ::waitpid(child_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service ended badly: " << status;
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // Starts `serve --port 0` and reads the CA file and the port it prints.
  void Serve() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string data = (directory_ / "data").string();
    const char* argv[] = {program_.c_str(), "serve", "--data", data.c_str(), "--port", "0", nullptr};
    const int spawned = ::posix_spawn(&child_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t count; spawned == 0 && (printed.find("origin: ") == std::string::npos || printed.back() != '\n');) {
      if ((count = ::read(out[0], buffer, sizeof buffer)) <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    ASSERT_EQ(spawned, 0);
    const std::size_t ca = printed.find("ca: "), origin = printed.find("origin: https://127.0.0.1:");
    ASSERT_TRUE(ca != std::string::npos && origin != std::string::npos) << printed;
    caFile_ = printed.substr(ca + 4, printed.find('\n', ca) - ca - 4);
    port_ = std::atoi(printed.c_str() + origin + 26);
  }

  // Sends a media upload's request line and headers, the body to follow.
  bool StartUpload(Connection& connection, const std::string& name) const {
    return connection.Write("POST /upload/storage/v1/b/" + std::string(kBucket) + "/o?uploadType=media&name=" +
                            name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(kDeclared) + "\r\n\r\n");
  }

  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) const {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(caFile_.c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers all = headers;
    all.emplace("Authorization", "Bearer " + token_);
    return client.Get("/storage/v1/b/" + std::string(kBucket) + "/o/" + target, all);
  }

  fs::path directory_;
  std::string program_, token_, caFile_;
  pid_t child_ = -1;
  int port_ = 0;
};

}  // namespace

TEST_F(StorageProgramTest, TakesAnUploadDeclaredPastFourGibibytes) {
  Connection connection(port_, caFile_);
  ASSERT_TRUE(connection.Open());
  ASSERT_TRUE(StartUpload(connection, "five-gibibytes"));
  const std::string block(kBlock, '\0');
  bool written = true;
  for (std::size_t sent = 0; written && sent < kSent; sent += block.size()) written = connection.Write(block);
  EXPECT_TRUE(written) << "the service stopped reading the body";

  // The bytes reach the object's temporary file, and no refusal comes.
  const fs::path objects = directory_ / "data" / "objects";
  EXPECT_TRUE(WaitUntil([&] { return TemporarySize(objects) == static_cast<long long>(kSent); }, 10s))
      << "the temporary file holds " << TemporarySize(objects) << " of the " << kSent
      << " bytes sent (an i386 build drops a body declared past 4 GiB - 1)";
  EXPECT_EQ(connection.Answered(), "");

  // A body that ends early leaves nothing behind, and the service serves on.
  connection.Drop();
  EXPECT_TRUE(WaitUntil([&] { return TemporarySize(objects) == -1; }, 10s)) << "the temporary file stays";
  auto reply = Get("five-gibibytes");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404) << reply->body;
}

// 5 GiB up, each MiB starting with its number; its size, its MD5 and a range of its
// last MiB come back. The service keeps all of it on disk while the test runs.
TEST_F(StorageProgramTest, KeepsAFiveGibibyteObject) {
  const auto space = fs::space(directory_);
  if (space.available < kDeclared + (1ull << 30))
    GTEST_SKIP() << "needs " << ((kDeclared >> 30) + 1) << " GiB free in " << directory_.parent_path() << ", has "
                 << (space.available >> 20) << " MiB";
  Connection connection(port_, caFile_);
  ASSERT_TRUE(connection.Open());
  ASSERT_TRUE(StartUpload(connection, "whole"));
  std::string block(kBlock, '\0');
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  const std::uint64_t blocks = kDeclared / kBlock;
  for (std::uint64_t n = 0; n < blocks; ++n) {
    for (int i = 0; i < 8; ++i) block[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    EVP_DigestUpdate(md5, block.data(), block.size());
    ASSERT_TRUE(connection.Write(block)) << "the service stopped reading at MiB " << n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5, digest, &length);
  EVP_MD_CTX_free(md5);
  std::string expected(4 * ((length + 2) / 3) + 1, '\0');  // base64, and the NUL it writes
  expected.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), digest, static_cast<int>(length))));

  const std::string reply = connection.Reply();
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  const auto object = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(object.is_object()) << reply;
  EXPECT_EQ(object.value("size", ""), std::to_string(kDeclared));
  EXPECT_EQ(object.value("md5Hash", ""), expected);

  const std::uint64_t last = (blocks - 1) * kBlock;
  auto range = Get("whole?alt=media", {{"Range", "bytes=" + std::to_string(last) + "-" + std::to_string(last + 7)}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, block.substr(0, 8));
}
