// The HTTPS side of the service: TLS, connections and their threads, under the HTTP
// library's request parsing and routing.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace storage {

// A refusal found in a request's raw header section, which the library would otherwise
// pass over (a line without a colon, a bare line feed, a folded line, a NUL) or read
// without bound (431). Set on the connection's thread while the library reads the
// request; the request entry answers it.
struct HeaderProblem {
  int status = 0;  // 0: none
  std::string message;
};
const HeaderProblem& CurrentHeaderProblem();

inline constexpr std::size_t kMaxHeaderSection = 64 * 1024;
// How long a request's whole header section may take to arrive, from its first byte.
inline constexpr std::chrono::seconds kHeaderTime{10};
// A request body must bring kBodyProgress bytes within each kBodyStall of waiting for it.
inline constexpr std::size_t kBodyProgress = 16 * 1024;
inline constexpr std::chrono::seconds kBodyStall{10};
// The connections one client address may hold at once. A new one past them pushes out
// the one of them that has waited longest without a request in progress (in its
// handshake, its header section or idle between requests), and is refused when all of
// them are serving requests. Below the thread bound, so that others always find a thread.
inline constexpr std::size_t kMaxConnectionsPerAddress = 128;

class ConnectionTable;

// Unlike the library's own TLS server: TCP_NODELAY on every connection (a reply leaves as
// several TLS records, and Nagle would hold the last one back about 40 ms), a handshake
// that must end within a few seconds whatever the read time-out, a thread pool that grows
// on demand so that idle connections cannot starve working ones, the header check above,
// deadlines for slow header sections and stalled bodies, the cap per client address, and
// a connection that ends after a reply saying so, read on until the client has sent what
// it was sending (closing at once would reset the connection and lose the reply).
class TlsServer : public httplib::Server {
 public:
  TlsServer(const std::string& certificateFile, const std::string& keyFile);
  ~TlsServer() override;
  bool is_valid() const override { return context_ != nullptr; }
  // After binding: a longer queue of connections waiting to be accepted than the
  // library's five, so that a burst of clients is not made to retry its connection.
  void DeepenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  SSL_CTX* context_ = nullptr;
  std::unique_ptr<ConnectionTable> connections_;
};

}  // namespace storage
