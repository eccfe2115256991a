// A small HTTPS server of the tests' own, for replies the local storage
// service never gives: redirects to another host, header sections without
// end, and certificates of any names and key sizes, signed by a CA the test
// makes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tlstest {

struct Certificate {
  std::string certificatePem;
  std::string keyPem;
};

// A CA of the test's own, with a 2048-bit key.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  // Its certificate, as a CA file of the settings.
  void WriteCertificate(const std::filesystem::path& file) const;
  // A server certificate with this common name (none when empty) and these
  // subject alternative names ("DNS:localhost", "IP:127.0.0.1"), its key of
  // `bits` bits; keys of one size are made once per process.
  Certificate Issue(const std::string& commonName, const std::vector<std::string>& altNames,
                    int bits = 2048) const;

 private:
  void* key_;   // EVP_PKEY
  void* cert_;  // X509
};

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive, "" when missing
};

class TlsTestServer {
 public:
  // Sends bytes to the client; false once the client has gone or the server stops.
  using Send = std::function<bool(const std::string& bytes)>;
  using Answer = std::function<void(const Request& request, const Send& send)>;

  // Listens on 127.0.0.1; each request is recorded, then answered. A
  // connection is kept for further requests until either side closes it.
  TlsTestServer(const Certificate& certificate, Answer answer);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const { return port_; }
  std::vector<Request> Requests() const;
  // Connections whose handshake the client broke off or refused.
  int FailedHandshakes() const { return failedHandshakes_.load(); }

  // A whole reply with this status line's code and reason, extra header lines
  // ("Location: ..."), and a JSON body.
  static std::string Reply(int status, const std::string& reason, const std::string& body,
                           const std::vector<std::string>& headers = {});

 private:
  void Serve(int connection);

  Answer answer_;
  void* context_;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failedHandshakes_{0};
  mutable std::mutex lock_;  // guards the fields below
  std::vector<Request> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tlstest
