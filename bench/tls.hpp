#pragma once
// The bare TLS 1.3 side of the end-to-end benchmarks: OpenSSL contexts with the computer's
// certificate and the key-exchange preference of its transport, and a loopback listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <memory>

#include "core/state/identity.hpp"
#include "measure.hpp"

namespace quillmere::bench {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

inline constexpr const char* kGroups = "X25519:P-256:P-384";  // as the computer's transport prefers

// A TLS 1.3 context of this side (`method`) with the transport's groups.
inline SslCtx tls_ctx(const SSL_METHOD* method) {
  SslCtx ctx(SSL_CTX_new(method), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  must(SSL_CTX_set1_groups_list(ctx.get(), kGroups) == 1, "groups");
  return ctx;
}

// A server context that presents the computer's certificate and key.
inline SslCtx tls_server_ctx(const identity::Identity& id) {
  SslCtx ctx = tls_ctx(TLS_server_method());
  const unsigned char* p = id.cert.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.cert.size()));
  p = id.key.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.key.size()));
  must(cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1,
       "identity");
  X509_free(cert);
  EVP_PKEY_free(key);
  // As the computer's transport: no session tickets after the handshake (no phone resumes).
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// A TCP listener on a free loopback port: its descriptor and its address.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
};
inline Listener loopback_listener(int backlog) {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  l.addr.sin_family = AF_INET;
  l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  must(::bind(l.fd, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr) == 0 && ::listen(l.fd, backlog) == 0,
       "listen");
  socklen_t len = sizeof l.addr;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.addr), &len);
  return l;
}

}  // namespace quillmere::bench
