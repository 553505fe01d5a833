/*
 * Mints a certificate pair for one host name: a self-signed authority and a server certificate
 * signed with the authority's key. Both start from the same template, take their own extensions
 * and are signed last, because a signature covers whatever was set before it. The results leave as
 * PEM text, without the authority's private key. A failed OpenSSL step throws Error through one
 * helper; owning pointers free what was built so far, except where the server extensions are made,
 * which frees by hand before it checks.
 */
#include "udp/identity.h"

#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/error.h"

namespace veltrane {

namespace {

// The free function is a template argument, so the deleter holds no state and the pointer stays as
// small as a raw one.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw Error(std::string("Session identity: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// A fresh random positive serial of 159 bits (fits the 20-byte limit with its sign bit clear).
void set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_new());
  check(bn && BN_rand(bn.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial number");
  if (BN_is_zero(bn.get())) BN_one(bn.get());
  check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "serial number");
}

// OpenSSL holds a common name to 64 characters and checks that the bytes are valid UTF-8, so a
// host name breaking either rule ends in Error here.
void set_common_name(X509_NAME* name, const std::string& cn) {
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1,
                                   0) == 1,
        "name");
}

CertPtr new_certificate(EVP_PKEY* key, const std::string& subject, std::time_t now) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  set_random_serial(cert.get());
  // Backdating by 300 s lets a client whose clock runs slightly behind accept the certificate at
  // once. With the end 172800 s after now, the whole validity spans 173100 s.
  check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -static_cast<long>(IDENTITY_BACKDATE_S), &now) !=
            nullptr,
        "validity");
  check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(IDENTITY_LIFETIME_S), &now) != nullptr,
        "validity");
  set_common_name(X509_get_subject_name(cert.get()), subject);
  // The issuer is the authority's name for both certificates: it equals the authority's own
  // subject, making that one self-issued, and lets a verifier chain the leaf to it.
  set_common_name(X509_get_issuer_name(cert.get()), IDENTITY_AUTHORITY_NAME);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

void add_basic_constraints(X509* cert, bool ca) {
  std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>> bc(BASIC_CONSTRAINTS_new());
  check(bc != nullptr, "basic constraints");
  bc->ca = ca ? 0xFF : 0;
  if (ca) {
    // A path length of 0 lets the authority sign end certificates but no further authorities. The
    // number belongs to the structure and is freed with it.
    bc->pathlen = ASN1_INTEGER_new();
    check(bc->pathlen && ASN1_INTEGER_set(bc->pathlen, 0) == 1, "basic constraints");
  }
  check(X509_add1_ext_i2d(cert, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1, "basic constraints");
}

// The names are built as structures, not from a configuration string, so no character of the
// host name can add extensions of its own.
void add_server_extensions(X509* cert, const std::string& hostname) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  // Players who join by address verify an address: TLS never matches an address against a DNS name.
  ASN1_OCTET_STRING* address =
      hostname.find('\0') == std::string::npos ? a2i_IPADDRESS(hostname.c_str()) : nullptr;
  // Exactly one of the two values is made. A name with an embedded NUL is never parsed as an
  // address, since the parser would stop at the NUL and see only the front part.
  ASN1_IA5STRING* dns = address ? nullptr : ASN1_IA5STRING_new();
  bool ok = names && name &&
            (address || (dns && ASN1_STRING_set(dns, hostname.data(), static_cast<int>(hostname.size())) == 1));
  if (ok) {
    if (address)
      GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    else
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    // Ownership moves inwards to outwards: the name now owns its value, and after a successful
    // push the list owns the name. Each pointer given away is nulled so that the frees below,
    // which accept null, release everything exactly once.
    address = nullptr;
    dns = nullptr;
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;
  }
  if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(dns);
  ASN1_OCTET_STRING_free(address);
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  // Checked only after the frees, because a throw any earlier would leak these raw pointers.
  check(ok, "subject alternative name");

  EXTENDED_KEY_USAGE* usage = sk_ASN1_OBJECT_new_null();
  ok = usage && sk_ASN1_OBJECT_push(usage, OBJ_nid2obj(NID_server_auth)) > 0 &&
       X509_add1_ext_i2d(cert, NID_ext_key_usage, usage, 0, X509V3_ADD_DEFAULT) == 1;
  sk_ASN1_OBJECT_free(usage);  // the object from OBJ_nid2obj is static
  check(ok, "extended key usage");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The pointer refers to the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length while the BIO still lives.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM output");
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so the returned text is
  // itself the secret.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM output");
  return bio_text(bio.get());
}

}  // namespace

SessionIdentity identity(const std::string& hostname) {
  if (hostname.empty()) throw InvalidValue("Session identity needs a host name");
  std::time_t now = std::time(nullptr);  // one reading for both certificates
  KeyPtr authority_key = new_key();
  KeyPtr leaf_key = new_key();

  CertPtr authority = new_certificate(authority_key.get(), IDENTITY_AUTHORITY_NAME, now);
  add_basic_constraints(authority.get(), true);
  // X509_sign returns the signature's length, not 1, hence the test for more than 0.
  check(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "signing");

  CertPtr leaf = new_certificate(leaf_key.get(), hostname, now);
  add_basic_constraints(leaf.get(), false);
  add_server_extensions(leaf.get(), hostname);
  check(X509_sign(leaf.get(), authority_key.get(), EVP_sha256()) > 0, "signing");
  authority_key.reset();  // nothing else can ever be issued under this authority

  return SessionIdentity{certificate_pem(authority.get()), certificate_pem(leaf.get()), private_key_pem(leaf_key.get())};
}

}  // namespace veltrane
