/*
 * Builds short-lived X.509 certificates in memory and exports them and their keys as DER.
 * make_certificate fills in the fields, adds the extensions and signs last, with the issuer's key
 * or the new one. The result can be passed back in as the issuer of another certificate.
 */
#include "support/certificates.hpp"

#include <openssl/x509v3.h>

namespace quillmere::test {

using Bytes = std::vector<std::uint8_t>;

Bytes Certificate::cert_der() const {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it is copied and then
  // released with OPENSSL_free.
  const int n = i2d_X509(cert.get(), &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Bytes Certificate::pkcs8_der() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

namespace {

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Certificate make_certificate(const char* common_name, const char* alt_names, const Certificate* issuer,
                             bool ca) {
  Certificate made;
  made.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  made.cert.reset(X509_new(), X509_free);
  X509* cert = made.cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate is its own signer, so its subject must be set before the
  // issuer name is copied from it.
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509_set_pubkey(cert, made.key.get());
  add_extension(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (alt_names) add_extension(cert, signer, NID_subject_alt_name, alt_names);
  // Must stay last: the signature covers all the fields set above.
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

}  // namespace quillmere::test
