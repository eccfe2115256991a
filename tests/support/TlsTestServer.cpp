/*
 * Makes certificates under a test CA and runs an HTTPS server on loopback that presents one of
 * them. A certificate and its key travel as PEM text to the server's constructor, which loads them
 * into the SSL_CTX that the connections share. An acceptor thread gives each accepted socket a
 * thread, which does the handshake, cuts the byte stream into requests, records each and then
 * calls the test's answer callback. One mutex guards the recorded requests, open sockets and
 * threads. Destruction shuts the sockets down to wake blocked threads, joins them, and only then
 * frees the context.
 */
#include "TlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

namespace tlstest {

namespace {

EVP_PKEY* Key(void* key) { return static_cast<EVP_PKEY*>(key); }
X509* Cert(void* cert) { return static_cast<X509*>(cert); }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// One key per size and use for the process: making an RSA key takes a while.
enum class Use { Ca, Server };
// The map keeps ownership of the key, so a caller that will free it must take its own reference
// first. The lock is held while a key is generated, so two threads asking for the same one cannot
// both make it.
EVP_PKEY* SharedKey(int bits, Use use) {
  static std::mutex lock;
  static auto* keys = new std::map<std::pair<int, Use>, EVP_PKEY*>;  // kept for the process
  std::lock_guard<std::mutex> hold(lock);
  EVP_PKEY*& key = (*keys)[{bits, use}];
  if (key == nullptr) key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  Check(key != nullptr, "key");
  return key;
}

// A null issuer makes the certificate self-signed, and issuerKey must then be the key itself. The
// caller frees the result.
X509* MakeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      const std::vector<std::pair<int, std::string>>& extensions) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 63 bits, so its DER form needs no extra leading
  // zero byte: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  // Valid from an hour ago until a day ahead, so a client clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so entries added to it change the subject directly and it is
  // not freed here. The subject must be complete before the issuer name is set, because a
  // self-signed certificate copies it from here.
  X509_NAME* name = X509_get_subject_name(cert);
  if (!commonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  else
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context supplies the keys behind "hash" and "keyid": the first is computed from this
  // certificate's public key, the second is taken from the issuer. The public key must therefore
  // be set by now.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, or 0 on failure.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string Pem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(out);
  return text;
}

std::string Pem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(out);
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

TestCa::TestCa() {
  EVP_PKEY* key = SharedKey(2048, Use::Ca);
  // The destructor drops one reference; without this extra one it would free the key that the
  // shared map still hands out.
  EVP_PKEY_up_ref(key);
  key_ = key;
  cert_ = MakeCertificate(key, "Tarnwick Test CA", nullptr, key,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
}

TestCa::~TestCa() {
  X509_free(Cert(cert_));
  EVP_PKEY_free(Key(key_));
}

void TestCa::WriteCertificate(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << Pem(Cert(cert_));
}

Certificate TestCa::Issue(const std::string& commonName, const std::vector<std::string>& altNames,
                          int bits) const {
  EVP_PKEY* key = SharedKey(bits, Use::Server);
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "CA:FALSE"},
                                                         {NID_ext_key_usage, "serverAuth"},
                                                         {NID_authority_key_identifier, "keyid"}};
  if (!altNames.empty()) {
    std::string names;
    for (const auto& name : altNames) names += (names.empty() ? "" : ",") + name;
    extensions.emplace_back(NID_subject_alt_name, names);
  }
  X509* cert = MakeCertificate(key, commonName, Cert(cert_), Key(key_), extensions);
  Certificate issued{Pem(cert), Pem(key)};
  X509_free(cert);
  return issued;
}

// When a header is repeated, the first one wins.
std::string Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (Lower(key) == Lower(name)) return value;
  return {};
}

std::string TlsTestServer::Reply(int status, const std::string& reason, const std::string& body,
                                 const std::vector<std::string>& headers) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& header : headers) reply += header + "\r\n";
  reply += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return reply + body;
}

// Ignoring SIGPIPE, which holds for the whole process, turns a write to a closed connection into
// an error return instead of the end of the test program.
TlsTestServer::TlsTestServer(const Certificate& certificate, Answer answer) : answer_(std::move(answer)) {
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_security_level(context, 0);  // the weak keys that clients must refuse
  BIO* certIn = BIO_new_mem_buf(certificate.certificatePem.data(), static_cast<int>(certificate.certificatePem.size()));
  BIO* keyIn = BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
  BIO_free(certIn);
  BIO_free(keyIn);
  const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  context_ = context;
  if (!loaded) throw std::runtime_error("test server: the certificate does not load");

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays 0, so the system picks a free one and getsockname reads it back; several
  // servers can then run side by side.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("test server: cannot listen");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (int connection; (connection = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) {
        ::close(connection);
        break;
      }
      // Listing the socket and starting its thread under one lock means that Serve, which takes
      // the same lock to remove the socket, cannot do so before it is listed.
      connections_.push_back(connection);
      threads_.emplace_back([this, connection] { Serve(connection); });
    }
  });
}

TlsTestServer::~TlsTestServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no connection or thread can be added, so the lists taken below
  // are complete.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const int connection : connections_) ::shutdown(connection, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because Serve takes it at its end and
    // would otherwise wait forever.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<Request> TlsTestServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void TlsTestServer::Serve(int connection) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, connection);
  // Sends at most 16384 bytes at a time and looks at the stop flag between pieces: 40000 bytes go
  // as 16384, 16384 and 7232.
  const Send send = [this, ssl](const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      if (stopping_) return false;
      const int put = SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384)));
      if (put <= 0) return false;
      at += static_cast<std::size_t>(put);
    }
    return true;
  };
  if (SSL_accept(ssl) != 1) {
    ++failedHandshakes_;
  } else {
    std::string buffer;
    char block[16384];
    const auto more = [&] {
      const int got = SSL_read(ssl, block, sizeof block);
      if (got <= 0) return false;
      buffer.append(block, static_cast<std::size_t>(got));
      return true;
    };
    // The buffer outlives each turn, since one read may bring the end of a request together with
    // the start of the next.
    for (;;) {
      std::size_t end;
      bool open = true;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos && (open = more())) {
      }
      if (!open) break;
      Request request;
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      request.method = first.substr(0, first.find(' '));
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
      // "/a".
      request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value of spaces alone gives npos here, which erases it all.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      const std::string declared = request.Header("Content-Length");
      const std::size_t length = declared.empty() ? 0 : std::stoul(declared);
      while (buffer.size() < length && (open = more())) {
      }
      if (!open) break;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before the answer, so a test that has seen a reply also finds its request. The
        // lock is released before the callback, which may run for long and on several connection
        // threads at once.
        requests_.push_back(request);
      }
      answer_(request, send);
    }
  }
  SSL_free(ssl);
  std::lock_guard<std::mutex> hold(lock_);
  // Removal and close share the lock, so the destructor cannot shut down a descriptor number that
  // was closed and then reused.
  connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
  ::close(connection);
}

}  // namespace tlstest
