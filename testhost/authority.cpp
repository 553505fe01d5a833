/*
 * Builds an in-memory certificate authority on OpenSSL and signs server certificates with it. Both
 * kinds of certificate start from the same unsigned template, which holds the key, names, serial
 * and validity; the caller then sets the issuer, adds extensions and signs. That order matters,
 * because the signature covers what the certificate holds at that moment. Failed checks become
 * exceptions, so a half-built certificate is not returned. PEM text is produced on demand and can
 * be written to a folder for clients and servers to load.
 */
#include "authority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace veltrane::testhost {

namespace {

constexpr long VALID_BEFORE_SECONDS = 3600;       // tolerate small clock differences
constexpr long VALID_AFTER_SECONDS = 30L * 86400;

// Turns a failed OpenSSL result into an exception; a null key, for example, gives "Test authority:
// key generation failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Test authority: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" digests
// the public key of `cert`, and "keyid:always" copies the subject key identifier of `issuer`. The
// key, and the issuer's identifier, must therefore be in place before these are added.
// `X509_add_ext` stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* subject_key, const std::string& common_name) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Both times are offsets from now: the certificate is valid from one hour ago until 30 days
  // (2,592,000 seconds) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -VALID_BEFORE_SECONDS);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_AFTER_SECONDS);
  X509_set_pubkey(cert.get(), subject_key);
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Veltrane test host"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

template <typename Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && write(bio.get()) == 1, "PEM output");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into the string before the BIO
  // is freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_ip(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

void write_file(const std::filesystem::path& path, const std::string& text, bool secret) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (secret) {
    // Done once the file is open and truncated but before the text goes in, so the key is not
    // written under the default permissions.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

std::string Leaf::cert_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

// No cipher or passphrase is given, so the key is written unencrypted and a server can load it
// unattended.
std::string Leaf::key_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

TestAuthority::TestAuthority() : key_(new_key()) {
  cert_ = new_cert(key_.get(), "Veltrane Test Authority");
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  add_extension(cert_.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "authority signature");
}

Leaf TestAuthority::issue(const std::vector<std::string>& names) const {
  check(!names.empty(), "a leaf without names");
  Leaf leaf{nullptr, new_key()};
  leaf.cert = new_cert(leaf.key.get(), names.front());
  X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(cert_.get()));
  std::string alt;
  for (const auto& name : names) {
    if (!alt.empty()) alt += ",";
    alt += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(leaf.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.cert.get(), cert_.get(), NID_subject_alt_name, alt);
  add_extension(leaf.cert.get(), cert_.get(), NID_subject_key_identifier, "hash");
  add_extension(leaf.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(leaf.cert.get(), key_.get(), EVP_sha256()) > 0, "leaf signature");
  return leaf;
}

std::string TestAuthority::ca_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert_.get()); });
}

void TestAuthority::write(const std::filesystem::path& folder, const Leaf& leaf) const {
  std::filesystem::create_directories(folder);
  write_file(folder / "ca.pem", ca_pem(), false);
  write_file(folder / "cert.pem", leaf.cert_pem(), false);
  write_file(folder / "key.pem", leaf.key_pem(), true);
}

}  // namespace veltrane::testhost
