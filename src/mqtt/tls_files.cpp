/*
 * Checks TLS files before connecting by loading them into throwaway OpenSSL objects that are freed
 * on return, and turns OpenSSL's error queue into the message of a Status. Each check clears the
 * queue first, so the reason reported belongs to the call that failed. OpenSslReason takes the
 * oldest queued entry and then empties the queue.
 */
#include "mqtt/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace hav {
namespace {

// The oldest queued OpenSSL error as text; clears the queue.
std::string OpenSslReason() {
  // ERR_get_error returns 0 when the queue is empty, which leaves the fallback text.
  unsigned long e = ERR_get_error();
  std::string text = "unknown error";
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

Status CheckClientKeyPair(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  // The client-method context only gives the certificate and key a place to load; it is freed on
  // return without ever connecting.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Status::Error("TLS: " + OpenSslReason());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return Status::Error("client certificate " + cert_file + ": " + OpenSslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error("client key " + key_file + ": " + OpenSslReason());
  }
  // Loading the certificate and the key can each succeed on their own, so this separate check
  // confirms that they form one pair.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Status::Error("client key " + key_file + " does not match " + cert_file + ": " + OpenSslReason());
  }
  return {};
}

Status CheckCaFile(const std::string& ca_file) {
  ERR_clear_error();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Status::Error("TLS: " + OpenSslReason());
  // The file is read as PEM, so a file with no certificate in that form fails here.
  if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
    return Status::Error("CA certificates " + ca_file + ": " + OpenSslReason());
  }
  return {};
}

// This is the default directory built into OpenSSL; it is not checked for existence here.
std::string SystemCertDir() { return X509_get_default_cert_dir(); }

}  // namespace hav
