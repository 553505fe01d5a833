#pragma once
#include <string>

namespace veltrane {

// How long the session certificates are valid, and how early before the end a running listener
// replaces them (a listener runs as long as the host, far beyond one identity's life).
inline constexpr double IDENTITY_LIFETIME_S = 2 * 24 * 3600.0;
inline constexpr double IDENTITY_BACKDATE_S = 5 * 60.0;
inline constexpr double IDENTITY_RENEW_AFTER_S = 24 * 3600.0;
inline constexpr const char* IDENTITY_AUTHORITY_NAME = "Veltrane video session";

// A private certificate authority and a leaf certificate for one host name, made afresh and kept
// only in memory. The authority's key is thrown away once both certificates are signed.
struct SessionIdentity {
  std::string ca_pem;           // the authority certificate, ASCII PEM
  std::string certificate_pem;  // the leaf certificate, PEM
  std::string private_key_pem;  // the leaf key, PKCS#8 PEM
};

// EC P-256 keys, ECDSA with SHA-256. Fails with InvalidValue for an empty host name and with
// Error when the crypto library fails.
SessionIdentity identity(const std::string& hostname);

}  // namespace veltrane
