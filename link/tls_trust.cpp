/*
 * Keeps one process-wide PEM text behind a mutex and turns it into the certificate store of an
 * OpenSSL context. The setter and getter hold the lock only while they replace or copy the text.
 * Installing works on such a copy, so a later change of the text does not reach a context that
 * already has its store.
 */
#include "sorvane/link/tls_trust.h"

#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/pinned_ca.h"
#include "sorvane/link/pinned_ca_context.h"

namespace Sorvane {

namespace {

std::mutex& PinnedCaMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Starts as the text compiled in. The reference is to the shared string itself, so callers hold
// PinnedCaMutex while they use it.
std::string& PinnedCaText()
{
    static std::string text = kBuildPinnedCaPem;
    return text;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

void SetPinnedCaCertificate(std::string pemText)
{
    std::lock_guard lock(PinnedCaMutex());
    PinnedCaText() = std::move(pemText);
}

std::string GetPinnedCaCertificate()
{
    std::lock_guard lock(PinnedCaMutex());
    return PinnedCaText();
}

void InstallPinnedCa(SSL_CTX* context)
{
    const std::string pem = GetPinnedCaCertificate();
    ERR_clear_error();
    // The BIO reads pem in place without copying it, so pem is declared first and outlives it.
    std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!source) {
        logger.error("Failed BIO_new_mem_buf");
        return;
    }
    std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
    if (!store) {
        logger.error("Failed X509_STORE_new");
        return;
    }
    int added = 0;
    while (true) {
        std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            break;  // end of the text (or text that holds no further certificate)
        }
        // The store takes its own reference, so the certificate of this round can be freed at the
        // end of the loop body.
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            logger.error("Failed X509_STORE_add_cert");
            return;
        }
        ++added;
    }
    ERR_clear_error();  // the read that ended the loop leaves "no start line" behind
    if (added == 0) {
        logger.warn("No pinned CA certificate is set: every chassis handshake will fail "
                    "verification (build with SORVANE_CA_CERT_FILE or set it at run time)");
    }
    SSL_CTX_set_cert_store(context, store.release());  // the context owns the store from now on
}

}  // namespace Sorvane
