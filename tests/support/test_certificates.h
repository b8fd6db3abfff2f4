// Throw-away certificate authorities and server certificates for HTTPS
// tests, made with OpenSSL and written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace engine_test {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

struct Credential {
  Key key;
  Cert cert;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

namespace detail {

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate setup failed: ") + what);
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "open");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "write");
}

inline Credential Make(const std::filesystem::path& dir, const std::string& name,
                       const Credential* issuer) {
  Credential c;
  c.key.reset(EVP_EC_gen("P-256"));
  Check(c.key != nullptr, "key");
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExtension(x, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  AddExtension(x, issuer_cert, NID_subject_key_identifier, "hash");
  EVP_PKEY* signer = issuer ? issuer->key.get() : c.key.get();
  Check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
  c.cert_file = dir / (name + ".crt");
  c.key_file = dir / (name + ".key");
  WritePem(c.cert_file, x, nullptr);
  WritePem(c.key_file, nullptr, c.key.get());
  return c;
}

}  // namespace detail

// A self-signed certificate authority.
inline Credential MakeAuthority(const std::filesystem::path& dir, const std::string& name) {
  return detail::Make(dir, name, nullptr);
}

// A server certificate for 127.0.0.1 and localhost signed by `authority`.
inline Credential MakeServer(const std::filesystem::path& dir, const std::string& name,
                             const Credential& authority) {
  return detail::Make(dir, name, &authority);
}

// The certificate of the PEM file `cert_file` in OpenSSL's "TRUSTED
// CERTIFICATE" form (the certificate with trust settings: trusted for
// server authentication), written to `path`, as `openssl x509 -trustout`
// writes it.
inline std::filesystem::path WriteTrustedForm(const std::filesystem::path& cert_file,
                                              const std::filesystem::path& path) {
  FILE* in = std::fopen(cert_file.c_str(), "rb");
  detail::Check(in != nullptr, "open");
  Cert cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  detail::Check(cert && X509_add1_trust_object(cert.get(), OBJ_nid2obj(NID_server_auth)) == 1,
                "trust");
  FILE* out = std::fopen(path.c_str(), "wb");
  detail::Check(out != nullptr, "open");
  const bool ok = PEM_write_X509_AUX(out, cert.get()) == 1;
  std::fclose(out);
  detail::Check(ok, "write");
  return path;
}

}  // namespace engine_test
