// Throwaway certificates for tests that speak TLS to the fake service: a CA and a
// server certificate signed by it, with P-256 keys, valid from an hour ago for a day.
#pragma once

#include <string>
#include <vector>

namespace vorn::fake {

struct TestCertificates {
  std::string ca_pem;    // the CA certificate, to trust
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// A server certificate for these DNS names and IP addresses (subjectAltName).
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

}  // namespace vorn::fake
