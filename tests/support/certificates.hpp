#pragma once
// Certificates for TLS tests, made here with OpenSSL: P-256 keys with self-signed certificates,
// certificate authorities, and certificates an authority signs.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillmere::test {

// A P-256 key and its certificate.
struct Certificate {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::vector<std::uint8_t> cert_der() const;
  std::vector<std::uint8_t> pkcs8_der() const;  // the key as DER PKCS#8
};

// A certificate for `common_name`, valid from an hour ago to an hour from now, with the
// subjectAltName list `alt_names` ("DNS:relay.test,IP:127.0.0.2"; none when null), signed by
// `issuer`, or self-signed without one. `ca` makes it a certificate authority.
Certificate make_certificate(const char* common_name, const char* alt_names, const Certificate* issuer,
                             bool ca);

}  // namespace quillmere::test
