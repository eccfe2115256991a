// The certificates a server is verified against: the system's store and the
// extra CA file, loaded once per process and shared by every connection; and
// how a server's certificate must name it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

// The store for the system's certificates plus those of caFile (PEM; empty
// for none). Made on the first call for a file and kept for the process; a
// file that was rewritten since is loaded anew. Never null.
X509_STORE* TrustedCertificates(const std::string& caFile);

// Makes every connection of the context verify the server as `host` (a DNS
// name, or an IP address, bracketed or not), as RFC 6125 has it: the subject
// alternative names when the certificate has any, its common name only when
// it has none, and never for an IP address, which only an IP-address name
// matches; a wildcard only as the whole left-most label of a name of three
// labels or more. Keys and ciphers at security level 2 (RSA keys of 2048 bits
// or more) on every build. A failure that a verification callback passed
// over stays a failure.
void VerifyServerAs(SSL_CTX* context, const std::string& host);
