// TLS connections for the HTTP library: accept with a deadline, a stream over the TLS
// session that checks the raw header section and holds requests to their deadlines, the
// connections of each client address, and a thread pool that grows on demand.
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
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace storage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeTime = std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(50);  // how soon a wait notices a stop
constexpr std::size_t kMaxWorkers = 192;
static_assert(kMaxConnectionsPerAddress < kMaxWorkers);
// After a reply that ends its connection: how long, and how much, is read from a client
// that is still sending its request.
constexpr auto kLingerTime = std::chrono::seconds(10);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// The library matches routes with std::regex, which recurses once per character of the
// path: a long path needs a deep stack.
constexpr std::size_t kWorkerStack = 4 * 1024 * 1024;

thread_local HeaderProblem tProblem;

// Follows the header section byte by byte as the library reads it (it reads the request
// line and headers one byte at a time, so nothing past them passes here before the body).
class HeaderScanner {
 public:
  bool Done() const { return state_ == State::Done; }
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
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd entry{sock, events, 0};
  return ::poll(&entry, 1, static_cast<int>(left)) > 0;
}

// Whether a reply's status line and headers, as written, end the connection: a final
// status (not 1xx) is set in `final`.
bool SaysClose(std::string_view head, bool& final) {
  final = head.size() >= 12 && head.compare(0, 9, "HTTP/1.1 ") == 0 && head[9] != '1';
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos && start + 2 < head.size();) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.empty()) break;
    constexpr std::string_view kWanted = "connection: close";
    if (line.size() == kWanted.size() &&
        std::equal(line.begin(), line.end(), kWanted.begin(), [&](char a, char b) { return lower(a) == b; }))
      return true;
    start = end;
  }
  return false;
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

}  // namespace

// The connections of each client address, for the cap (kMaxConnectionsPerAddress).
class ConnectionTable {
 public:
  struct Connection {
    int sock = -1;
    std::string address;
    bool busy = false;      // serving a request, from the end of its header section
    bool counted = false;   // in the table: false once pushed out
    Clock::time_point since;  // when it last began to wait
  };

  // False when the address holds its most connections and all are busy.
  bool Enter(Connection& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& held = byAddress_[c.address];
    if (held.size() >= kMaxConnectionsPerAddress) {
      const auto waiting = [](const Connection* other) { return !other->busy; };
      auto oldest = std::find_if(held.begin(), held.end(), waiting);
      for (auto it = oldest; it != held.end(); ++it)
        if (waiting(*it) && (*it)->since < (*oldest)->since) oldest = it;
      if (oldest == held.end()) return false;
      // Its thread still owns the descriptor and leaves the table before closing it.
      (*oldest)->counted = false;
      ::shutdown((*oldest)->sock, SHUT_RDWR);
      held.erase(oldest);
    }
    c.since = Clock::now();
    c.counted = true;
    held.push_back(&c);
    return true;
  }

  void SetBusy(Connection& c, bool busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    c.busy = busy;
    if (!busy) c.since = Clock::now();
  }

  void Leave(Connection& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!c.counted) return;
    c.counted = false;
    auto& held = byAddress_[c.address];
    held.erase(std::remove(held.begin(), held.end(), &c), held.end());
    if (held.empty()) byAddress_.erase(c.address);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Connection*>> byAddress_;
};

namespace {

// One request's view of the connection. The socket is non-blocking; every wait is a poll
// with the server's time-outs, and within the request's deadlines: its whole header
// section within kHeaderTime of its first byte, then kBodyProgress bytes of its body for
// each kBodyStall spent waiting for them.
class TlsStream : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl, std::chrono::seconds readTimeout, std::chrono::seconds writeTimeout,
            std::function<void()> headerEnded)
      : sock_(sock), ssl_(ssl), readTimeout_(readTimeout), writeTimeout_(writeTimeout),
        headerEnded_(std::move(headerEnded)), headerDeadline_(Clock::now() + kHeaderTime) {}

  // The reply written so far says the connection ends after it.
  bool Closes() const { return closes_; }
  bool Answered() const { return answered_; }

  bool is_readable() const override {
    return SSL_pending(ssl_) > 0 || WaitFor(sock_, POLLIN, Clock::now() + readTimeout_);
  }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    const auto readDeadline = Clock::now() + readTimeout_;
    for (;;) {
      const int count = SSL_read(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (count > 0) return Took(ptr, static_cast<std::size_t>(count)) ? count : -1;
      const int error = SSL_get_error(ssl_, count);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0 || !Wait(events, readDeadline)) return -1;
    }
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // The library writes a reply's status line and headers in one piece, before its body.
    if (expectHead_) {
      bool final = false;
      closes_ = SaysClose(std::string_view(ptr, size), final);
      expectHead_ = !final;
      answered_ = true;
    }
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
  // Hands the bytes read to the header check, and counts the body's progress.
  bool Took(const char* data, std::size_t count) {
    if (scanner_.Done()) {
      bodyBytes_ += count;
      if (bodyBytes_ >= kBodyProgress) {
        bodyBytes_ = 0;
        bodyWaited_ = Clock::duration::zero();
      }
      return true;
    }
    if (!scanner_.Take(data, count)) return false;
    if (scanner_.Done() && headerEnded_) headerEnded_();
    return true;
  }

  // Waits for the socket within the read time-out and the request's deadline.
  bool Wait(short events, Clock::time_point readDeadline) {
    const auto start = Clock::now();
    const bool body = scanner_.Done();
    const auto deadline = std::min(readDeadline, body ? start + (kBodyStall - bodyWaited_) : headerDeadline_);
    const bool ready = WaitFor(sock_, events, deadline);
    if (body) bodyWaited_ += Clock::now() - start;
    if (!ready && !body && deadline == headerDeadline_ && tProblem.status == 0)
      tProblem = {408, "The request's header section did not arrive within " +
                           std::to_string(kHeaderTime.count()) + " seconds."};
    return ready;
  }

  int sock_;
  SSL* ssl_;
  std::chrono::seconds readTimeout_, writeTimeout_;
  std::function<void()> headerEnded_;
  Clock::time_point headerDeadline_;
  HeaderScanner scanner_;
  std::size_t bodyBytes_ = 0;
  Clock::duration bodyWaited_ = Clock::duration::zero();
  bool expectHead_ = true, closes_ = false, answered_ = false;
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
  connections_ = std::make_unique<ConnectionTable>();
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
  ConnectionTable::Connection connection;
  connection.sock = sock;
  int peerPort = 0;
  AddressOf(sock, false, connection.address, peerPort);
  if (!connections_->Enter(connection)) {
    ::close(sock);
    return false;
  }
  const auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
  // Waits in short steps so that a stopping server is not held up.
  const auto waitFor = [&](short events, Clock::time_point deadline) {
    while (running()) {
      if (WaitFor(sock, events, std::min(deadline, Clock::now() + kStopCheck))) return true;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  };

  bool ok = false, linger = false;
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
        TlsStream stream(sock, ssl, readTimeout, writeTimeout,
                         [&] { connections_->SetBusy(connection, true); });
        bool closed = false;
        ok = process_request(stream, count == 1, closed, [](httplib::Request&) {});
        connections_->SetBusy(connection, false);
        // A whole reply that ends the connection may have come before the request was
        // read whole: the client may still be sending.
        linger = ok && stream.Answered();
        if (!ok || closed || stream.Closes() || tProblem.status != 0) break;
        linger = false;
      }
      tProblem = {};
      if (ok) SSL_shutdown(ssl);
    }
  }
  if (linger) {
    // No more is sent; what arrives is read and dropped until the client closes its side.
    ::shutdown(sock, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    char buffer[16 * 1024];
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
      if (got > 0) {
        dropped += static_cast<std::size_t>(got);
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (errno != EINTR && !waitFor(POLLIN, deadline)) break;
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  connections_->Leave(connection);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace storage
