// The certificates a server is verified against: the system's store and the
// extra CA file, loaded once per process and shared by every connection.
#pragma once

#include <openssl/x509.h>

#include <string>

// The store for the system's certificates plus those of caFile (PEM; empty
// for none). Made on the first call for a file and kept for the process; a
// file that was rewritten since is loaded anew. Never null.
X509_STORE* TrustedCertificates(const std::string& caFile);
