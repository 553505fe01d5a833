// The session identity's certificates, read back with OpenSSL.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/error.h"
#include "udp/identity.h"

namespace veltrane {
namespace {

struct Cert {
  X509* x = nullptr;
  explicit Cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Cert() { X509_free(x); }
};

std::string common_name(X509_NAME* name) {
  char text[256] = {0};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

bool critical(X509* x, int nid) {
  int index = X509_get_ext_by_NID(x, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, index));
}

// Seconds from now to an ASN.1 time.
long offset_from_now(const ASN1_TIME* t) {
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, t);
  return days * 86400L + seconds;
}

TEST(Identity, AuthorityAndLeafAsIssued) {
  SessionIdentity id = identity("video.example.test");
  Cert ca(id.ca_pem), leaf(id.certificate_pem);
  ASSERT_NE(ca.x, nullptr);
  ASSERT_NE(leaf.x, nullptr);

  EXPECT_EQ(common_name(X509_get_subject_name(ca.x)), "Veltrane video session");
  EXPECT_EQ(common_name(X509_get_issuer_name(ca.x)), "Veltrane video session");
  EXPECT_EQ(common_name(X509_get_subject_name(leaf.x)), "video.example.test");
  EXPECT_EQ(common_name(X509_get_issuer_name(leaf.x)), "Veltrane video session");
  EXPECT_EQ(X509_get_version(ca.x), X509_VERSION_3);
  EXPECT_EQ(X509_get_version(leaf.x), X509_VERSION_3);

  // Authority: CA, path length 0, critical; leaf: not a CA, critical, no path length.
  auto* ca_bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(ca_bc, nullptr);
  EXPECT_TRUE(ca_bc->ca);
  ASSERT_NE(ca_bc->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(ca_bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(ca_bc);
  EXPECT_TRUE(critical(ca.x, NID_basic_constraints));
  auto* leaf_bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(leaf.x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(leaf_bc, nullptr);
  EXPECT_FALSE(leaf_bc->ca);
  EXPECT_EQ(leaf_bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(leaf_bc);
  EXPECT_TRUE(critical(leaf.x, NID_basic_constraints));

  // Leaf: one DNS name, server authentication only, neither critical; nothing else.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        ASN1_STRING_length(name->d.dNSName)),
            "video.example.test");
  GENERAL_NAMES_free(names);
  EXPECT_FALSE(critical(leaf.x, NID_subject_alt_name));
  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf.x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(usage, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usage), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, 0)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
  EXPECT_EQ(X509_get_ext_count(ca.x), 1);
  EXPECT_EQ(X509_get_ext_count(leaf.x), 3);

  // Validity: five minutes back, two days ahead.
  for (X509* x : {ca.x, leaf.x}) {
    EXPECT_NEAR(offset_from_now(X509_get0_notBefore(x)), -300, 30);
    EXPECT_NEAR(offset_from_now(X509_get0_notAfter(x)), 2 * 86400, 30);
  }

  // EC P-256 keys, ECDSA with SHA-256, the leaf signed by the authority.
  for (X509* x : {ca.x, leaf.x}) {
    EVP_PKEY* key = X509_get0_pubkey(x);
    ASSERT_NE(key, nullptr);
    char group[64] = {0};
    size_t length = 0;
    EXPECT_TRUE(EVP_PKEY_get_group_name(key, group, sizeof group, &length));
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  }
  EXPECT_EQ(X509_verify(leaf.x, X509_get0_pubkey(ca.x)), 1);
  EXPECT_EQ(X509_verify(ca.x, X509_get0_pubkey(ca.x)), 1);

  // Serials: positive, at most 20 bytes.
  for (X509* x : {ca.x, leaf.x}) {
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_LE(BN_num_bytes(serial), 20);
    BN_free(serial);
  }

  // The key is the leaf's own, as PKCS#8.
  EXPECT_EQ(id.private_key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(id.private_key_pem.data(), static_cast<int>(id.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(leaf.x, key), 1);
  EVP_PKEY_free(key);
}

TEST(Identity, EveryIdentityIsItsOwnAuthority) {
  SessionIdentity a = identity("localhost"), b = identity("localhost");
  EXPECT_NE(a.ca_pem, b.ca_pem);
  Cert ca_a(a.ca_pem), leaf_b(b.certificate_pem);
  EXPECT_NE(X509_verify(leaf_b.x, X509_get0_pubkey(ca_a.x)), 1);
}

TEST(Identity, AddressNameIsAnAddressEntry) {
  struct Case {
    std::string name;
    int type;
    std::string value;
  };
  const Case cases[] = {
      {"127.0.0.1", GEN_IPADD, std::string("\x7f\x00\x00\x01", 4)},
      {"::1", GEN_IPADD, std::string(15, '\0') + "\x01"},
      {"video.example.test", GEN_DNS, "video.example.test"},
      {"127.0.0.1.example", GEN_DNS, "127.0.0.1.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cert leaf(identity(c.name).certificate_pem);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              c.value);
    GENERAL_NAMES_free(names);
  }
}

TEST(Identity, HostNameCannotAddNamesOfItsOwn) {
  SessionIdentity id = identity("a.test,DNS:evil.test");
  Cert leaf(id.certificate_pem);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAMES_free(names);
  EXPECT_THROW(identity(""), InvalidValue);
}

}  // namespace
}  // namespace veltrane
