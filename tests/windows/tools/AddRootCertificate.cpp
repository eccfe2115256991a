// Adds a CA certificate (DER) to the system's trusted root store of the
// prefix it runs in, as an administrator installs a company's CA.
//   add-root-certificate.exe CA.der
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 4;
  FILE* file = _wfopen(argv[1], L"rb");
  if (file == nullptr) return 1;
  std::vector<unsigned char> der;
  for (int c; (c = std::fgetc(file)) != EOF;) der.push_back(static_cast<unsigned char>(c));
  std::fclose(file);
  const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return 1;
  const BOOL added = CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(roots, 0);
  std::printf(added ? "added\n" : "not added\n");
  return added ? 0 : 1;
}
