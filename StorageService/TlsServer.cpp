// TLS connections for the HTTP library: accept with a deadline, a stream over the TLS
// session that checks the raw header section, and a thread pool that grows on demand.
#include "TlsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace storage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeTime = std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(50);  // how soon a wait notices a stop
constexpr std::size_t kMaxWorkers = 192;
// The library matches routes with std::regex, which recurses once per character of the
// path: a long path needs a deep stack.
constexpr std::size_t kWorkerStack = 4 * 1024 * 1024;

thread_local HeaderProblem tProblem;

// Follows the header section byte by byte as the library reads it (it reads the request
// line and headers one byte at a time, so nothing past them passes here before the body).
class HeaderScanner {
 public:
  // False when reading must stop: the section is too large.
  bool Take(const char* data, std::size_t count) {
    for (std::size_t i = 0; i < count && state_ != State::Done; ++i) {
      const char c = data[i];
      if (++total_ > kMaxHeaderSection) {
        Refuse(431, "The request's header section is too large.");
        return false;
      }
      if (c == '\0') Refuse(400, "The header section holds a NUL.");
      if (previous_ == '\r' && c != '\n') Refuse(400, "The header section holds a bare carriage return.");
      if (c == '\n') {
        if (previous_ != '\r') Refuse(400, "The header section holds a bare line feed.");
        if (state_ == State::RequestLine) state_ = State::Headers;
        else if (lineLength_ == 0) state_ = State::Done;
        else if (!sawColon_) Refuse(400, "A header line has no colon.");
        lineLength_ = 0;
        sawColon_ = false;
      } else if (c != '\r') {
        if (state_ == State::Headers && lineLength_ == 0 && (c == ' ' || c == '\t'))
          Refuse(400, "A header line is folded.");
        sawColon_ |= c == ':';
        ++lineLength_;
      }
      previous_ = c;
    }
    return true;
  }

 private:
  static void Refuse(int status, const char* message) {
    if (tProblem.status == 0 || status == 431) tProblem = {status, message};
  }
  enum class State { RequestLine, Headers, Done } state_ = State::RequestLine;
  std::size_t total_ = 0, lineLength_ = 0;
  bool sawColon_ = false;
  char previous_ = 0;
};

// Waits until the socket is ready for `events` or the deadline passes.
bool WaitFor(int sock, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd entry{sock, events, 0};
  return ::poll(&entry, 1, static_cast<int>(left)) > 0;
}

void AddressOf(int sock, bool local, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = local ? ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length)
                        : ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One request's view of the connection. The socket is non-blocking; every wait is a poll
// with the server's time-outs.
class TlsStream : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl, std::chrono::seconds readTimeout, std::chrono::seconds writeTimeout)
      : sock_(sock), ssl_(ssl), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override {
    return SSL_pending(ssl_) > 0 || WaitFor(sock_, POLLIN, Clock::now() + readTimeout_);
  }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    const auto deadline = Clock::now() + readTimeout_;
    for (;;) {
      const int count = SSL_read(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (count > 0) return scanner_.Take(ptr, static_cast<std::size_t>(count)) ? count : -1;
      const int error = SSL_get_error(ssl_, count);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_READ && WaitFor(sock_, POLLIN, deadline)) continue;
      if (error == SSL_ERROR_WANT_WRITE && WaitFor(sock_, POLLOUT, deadline)) continue;
      return -1;
    }
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    const auto deadline = Clock::now() + writeTimeout_;
    for (;;) {
      const int count = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (count > 0) return count;
      const int error = SSL_get_error(ssl_, count);
      if (error == SSL_ERROR_WANT_WRITE && WaitFor(sock_, POLLOUT, deadline)) continue;
      if (error == SSL_ERROR_WANT_READ && WaitFor(sock_, POLLIN, deadline)) continue;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, true, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  int sock_;
  SSL* ssl_;
  std::chrono::seconds readTimeout_, writeTimeout_;
  HeaderScanner scanner_;
};

// A core of threads, and more made as connections need them up to a bound, with stacks
// of a set size (a fixed pool of default threads would either be small or reserve
// gigabytes of a 32-bit address space). Threads beyond the core end after a while idle.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < kCoreWorkers; ++i) Spawn();
  }

  void enqueue(std::function<void()> job) override {
    std::lock_guard<std::mutex> lock(mutex_);
    JoinFinished();
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) Spawn();
    wake_.notify_one();
  }

  void shutdown() override {
    std::vector<pthread_t> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
      threads.insert(threads.end(), finished_.begin(), finished_.end());
      finished_.clear();
    }
    wake_.notify_all();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }

 private:
  static constexpr std::size_t kCoreWorkers = 16;
  static constexpr auto kIdleTime = std::chrono::seconds(2);

  void Spawn() {  // mutex_ held
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &WorkerPool::Run, this) == 0) threads_.push_back(thread);
    pthread_attr_destroy(&attributes);
  }
  // Threads that ended have left the pool; joining them here takes no time.
  void JoinFinished() {  // mutex_ held
    for (pthread_t thread : finished_) pthread_join(thread, nullptr);
    finished_.clear();
  }
  static void* Run(void* self) {
    static_cast<WorkerPool*>(self)->Work();
    return nullptr;
  }
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdleTime, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken && threads_.size() > kCoreWorkers) {
        const auto self = std::find_if(threads_.begin(), threads_.end(),
                                       [](pthread_t thread) { return pthread_equal(thread, pthread_self()); });
        if (self != threads_.end()) {
          threads_.erase(self);
          finished_.push_back(pthread_self());
          return;
        }
      }
      if (jobs_.empty()) {
        if (stopping_) return;
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<pthread_t> threads_, finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

const HeaderProblem& CurrentHeaderProblem() { return tProblem; }

TlsServer::TlsServer(const std::string& certificateFile, const std::string& keyFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return;
  }
  context_ = context;
  new_task_queue = [] { return new WorkerPool(); };
}

TlsServer::~TlsServer() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

void TlsServer::DeepenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool TlsServer::process_and_close_socket(socket_t sock) {
  const int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  const auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
  // Waits in short steps so that a stopping server is not held up.
  const auto waitFor = [&](short events, Clock::time_point deadline) {
    while (running()) {
      if (WaitFor(sock, events, std::min(deadline, Clock::now() + kStopCheck))) return true;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  };

  bool ok = false;
  SSL* ssl = SSL_new(context_);
  if (ssl != nullptr && SSL_set_fd(ssl, sock) == 1) {
    // The handshake has its own deadline: a client that connects and sends nothing must
    // not hold a thread for the read time-out.
    const auto deadline = Clock::now() + kHandshakeTime;
    bool shaken = false;
    while (running()) {
      const int result = SSL_accept(ssl);
      if (result == 1) {
        shaken = true;
        break;
      }
      const int error = SSL_get_error(ssl, result);
      const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0 || !waitFor(events, deadline)) break;
    }
    if (shaken) {
      const std::chrono::seconds readTimeout(read_timeout_sec_), writeTimeout(write_timeout_sec_);
      for (std::size_t count = keep_alive_max_count_; count > 0 && running(); --count) {
        if (SSL_pending(ssl) == 0 &&
            !waitFor(POLLIN, Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_)))
          break;
        tProblem = {};
        TlsStream stream(sock, ssl, readTimeout, writeTimeout);
        bool closed = false;
        ok = process_request(stream, count == 1, closed, [](httplib::Request&) {});
        if (!ok || closed || tProblem.status != 0) break;
      }
      tProblem = {};
      if (ok) SSL_shutdown(ssl);
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace storage
