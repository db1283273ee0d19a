#include "tests/support/self_signed.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace rh::test {
namespace {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void openSslFailed(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what);
}

bool isIPAddress(const std::string& name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::string memoryText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names, CertificateKey kind) {
    PKeyPtr key(kind == CertificateKey::rsa2048
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) openSslFailed("key generation");
    X509Ptr certificate(X509_new());
    X509* cert = certificate.get();
    if (!cert) openSslFailed("X509_new");

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) openSslFailed("RAND_bytes");
    serial[0] &= 0x7f;
    std::uint64_t serialNumber = 0;
    for (unsigned char byte : serial) serialNumber = (serialNumber << 8) | byte;

    std::string altNames;
    for (const auto& name : names) {
        if (!altNames.empty()) altNames += ",";
        altNames += (isIPAddress(name) ? "IP:" : "DNS:") + name;
    }

    X509_NAME* subject = X509_get_subject_name(cert);
    const auto* commonName = reinterpret_cast<const unsigned char*>("remote-host test relay");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    if (X509_set_version(cert, 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serialNumber) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), 3600) || X509_set_pubkey(cert, key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, commonName, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert, subject) != 1) {
        openSslFailed("certificate fields");
    }
    if (!altNames.empty()) {
        ExtensionPtr extension(
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, altNames.c_str()));
        if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) openSslFailed("subjectAltName");
    }
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0) openSslFailed("X509_sign");

    SelfSignedCertificate result;
    BioPtr certificateBio(BIO_new(BIO_s_mem()));
    if (!certificateBio || PEM_write_bio_X509(certificateBio.get(), cert) != 1)
        openSslFailed("PEM_write_bio_X509");
    result.certificatePEM = memoryText(certificateBio.get());
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!keyBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        openSslFailed("PEM_write_bio_PrivateKey");
    }
    result.keyPEM = memoryText(keyBio.get());
    return result;
}

}  // namespace rh::test
