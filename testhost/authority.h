#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace veltrane::testhost {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A server certificate and its key, issued by a TestAuthority.
struct Leaf {
  CertPtr cert;
  KeyPtr key;
  std::string cert_pem() const;
  std::string key_pem() const;  // PKCS#8
};

// A throw-away certificate authority (EC P-256, ECDSA with SHA-256) made at start, so clients can be
// pointed at exactly one trust anchor.
class TestAuthority {
 public:
  TestAuthority();
  // A leaf valid for `names`: DNS names, or IPv4/IPv6 addresses (as IP subject alternative names).
  Leaf issue(const std::vector<std::string>& names) const;
  std::string ca_pem() const;
  // Writes ca.pem, and cert.pem and key.pem of `leaf` (the key readable by the owner only).
  void write(const std::filesystem::path& folder, const Leaf& leaf) const;

 private:
  KeyPtr key_;
  CertPtr cert_;
};

}  // namespace veltrane::testhost
