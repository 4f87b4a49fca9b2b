/*
 * Builds X.509 certificates and keys in memory with OpenSSL and hands them out as PEM text. Make
 * generates three keys, signs two independent authorities with their own keys, and has the first
 * authority sign the server certificate. IssueServerCertificate later reads that authority back
 * from its PEM strings to sign further certificates with other options. Both go through
 * MakeCertificate, and a failure there ends in empty strings rather than a partly filled result.
 */
#include "sim/test_certificates.h"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace SorvaneSim {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on each early return.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key MakeKey() { return Key(EVP_EC_gen("P-256")); }

// Parses `value` in the syntax of OpenSSL configuration files. X509_add_ext stores a copy, so the
// local extension is freed whether or not adding it worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context supplies the certificates that some values are computed from: "hash" digests the
    // subject's public key, and "keyid" copies the issuer's subject key identifier. The public key
    // must therefore be set before extensions are added, and an authority needs its identifier
    // before it issues anything.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey` under `issuer` (itself
// when `issuer` is null: a self-signed authority).
Cert MakeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                     const ServerCertificateOptions& options = {})
{
    Cert cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // With the top bit clear, the positive serial needs no extra leading zero byte in DER and
    // stays within 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
    BN_free(serialNumber);
    // Both offsets count from the current time; the defaults of -3600 and 86400 seconds give a
    // window of 25 hours, one of them already past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.notAfterSeconds);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Sorvane test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject name has to be complete before
    // it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (authority) {
        ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        // An RSA key may also encrypt a key exchange, hence keyEncipherment; an EC key is limited
        // to signatures here.
        ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_key_usage,
                          options.rsaBits > 0 ? "critical,digitalSignature,keyEncipherment"
                                              : "critical,digitalSignature") &&
             AddExtension(cert.get(), signer, NID_ext_key_usage, options.extendedKeyUsage.c_str()) &&
             AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, or 0 on failure.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

std::string ToPem(X509* cert)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminating zero; the text is
    // copied by length before the BIO is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string ToPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The PEM reader is a template argument, so one body serves certificates and keys. The BIO reads
// straight from `pem` without copying it; the caller owns the returned object, which is null if
// the text can't be parsed.
template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*)>
T* FromPem(const std::string& pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bio ? Read(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

}  // namespace

IssuedCertificate TestCertificates::IssueServerCertificate(const ServerCertificateOptions& options) const
{
    Cert ca(FromPem<X509, PEM_read_bio_X509>(caCertPem));
    Key caKey(FromPem<EVP_PKEY, PEM_read_bio_PrivateKey>(caKeyPem));
    Key key(options.rsaBits > 0 ? EVP_RSA_gen(static_cast<unsigned>(options.rsaBits)) : EVP_EC_gen("P-256"));
    // If any of the three inputs is null, signing is skipped and the failure branch below handles
    // it. This covers a set whose PEM strings are empty.
    Cert cert =
        ca && caKey && key ? MakeCertificate(key.get(), "chassis-sim", ca.get(), caKey.get(), false, options) : nullptr;
    if (!cert) {
        std::fprintf(stderr, "test certificates: issuing a server certificate failed\n");
        ERR_clear_error();
        return {};
    }
    return {ToPem(cert.get()), ToPem(key.get())};
}

TestCertificates TestCertificates::Make()
{
    Key caKey = MakeKey();
    Key serverKey = MakeKey();
    Key otherKey = MakeKey();
    if (!caKey || !serverKey || !otherKey) {
        std::fprintf(stderr, "test certificates: key generation failed\n");
        return {};
    }
    // Passing no issuer makes each authority self-signed, so the key given for signing must be the
    // subject's own.
    Cert ca = MakeCertificate(caKey.get(), "Sorvane test chassis CA", nullptr, caKey.get(), true);
    Cert other = MakeCertificate(otherKey.get(), "Unrelated test CA", nullptr, otherKey.get(), true);
    Cert server = ca ? MakeCertificate(serverKey.get(), "chassis-sim", ca.get(), caKey.get(), false) : nullptr;
    if (!ca || !other || !server) {
        std::fprintf(stderr, "test certificates: signing failed\n");
        ERR_clear_error();
        return {};
    }
    TestCertificates result;
    result.caCertPem = ToPem(ca.get());
    result.serverCertPem = ToPem(server.get());
    result.serverKeyPem = ToPem(serverKey.get());
    result.otherCaCertPem = ToPem(other.get());
    result.caKeyPem = ToPem(caKey.get());
    return result;
}

const TestCertificates& TestCertificates::Shared()
{
    // The result of the first call is kept for the life of the process, so later callers see the
    // same keys, or the same empty strings if that call failed.
    static const TestCertificates shared = Make();
    return shared;
}

}  // namespace SorvaneSim
