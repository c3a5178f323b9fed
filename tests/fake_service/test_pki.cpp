/*
 * Creates a throwaway CA and a server certificate signed by it, in memory with OpenSSL, and
 * returns both certificates and the server key as PEM text. new_cert fills the fields both
 * certificates share, add_ext attaches each extension with the issuer set in its context, and pem
 * serializes through a memory BIO. Any failed step aborts the process through die.
 */
#include "fake_service/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vorn::fake {

namespace {

// Callers get no error value, so a failed OpenSSL step ends the process with that step's name on
// standard error.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "make_test_certificates: %s failed\n", what);
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The issuer goes into the context so that values such as "keyid" can be taken from it. The
// extension is appended at the end (-1), and X509_add_ext stores its own copy, so the local one is
// freed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, long serial, const char* common_name) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, which is the version that can carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return cert;
}

template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (write(bio) != 1) die("PEM_write");
  char* data = nullptr;
  // The returned pointer refers to the BIO's own buffer, so the string copies it before BIO_free
  // releases that buffer.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) die("EVP_EC_gen");

  Cert ca = new_cert(ca_key.get(), 1, "vorn test CA");
  // The CA is self-issued: its issuer is its own subject, and it is signed with its own key.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // This subject key identifier must exist before the leaf's authority key identifier is built
  // from it below.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) die("X509_sign (CA)");

  Cert leaf = new_cert(leaf_key.get(), 2, "vorn test server");
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  // The leaf is signed with the CA's key, so trusting ca_pem is enough to verify it.
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) die("X509_sign (server)");

  TestCertificates out;
  out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  // The null cipher arguments write the private key unencrypted.
  out.key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace vorn::fake
