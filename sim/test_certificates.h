#pragma once
// Certificates made at run time for tests and the simulator, never stored: a certificate authority,
// a server certificate it issued (the chassis' certificate), and a second, unrelated authority
// whose trust must make the chassis' handshake fail. EC P-256 keys, valid from an hour ago for a
// day; the server certificate names 127.0.0.1 and "localhost" although the library's client does
// not compare names.

#include <string>

namespace SorvaneSim {

// How a server certificate departs from a good one, for tests of the client's verification.
struct ServerCertificateOptions {
    long notBeforeSeconds = -3600;  // relative to now
    long notAfterSeconds = 24 * 3600;
    int rsaBits = 0;  // 0: an EC P-256 key
    std::string extendedKeyUsage = "serverAuth";
};

struct IssuedCertificate {
    std::string certPem;
    std::string keyPem;
};

struct TestCertificates {
    std::string caCertPem;      // the authority to pin in the client
    std::string serverCertPem;  // issued by caCertPem
    std::string serverKeyPem;
    std::string otherCaCertPem;  // an authority that issued nothing the server presents
    std::string caKeyPem;

    // Another server certificate, with its key, issued by caCertPem; empty strings on failure.
    IssuedCertificate IssueServerCertificate(const ServerCertificateOptions& options) const;

    // Makes a fresh set; empty strings when OpenSSL fails (with a message on stderr).
    static TestCertificates Make();
    // One set made on first use and shared by every caller in the process (thread-safe).
    static const TestCertificates& Shared();
};

}  // namespace SorvaneSim
