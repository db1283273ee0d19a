/*
 * Makes short-lived P-256 keys and certificates in memory with OpenSSL and returns them as PEM
 * text. Both the self-signed and the authority-issued kind go through makeCertificate, where a
 * null issuer means that the certificate signs itself. The authority keeps its parsed key and
 * certificate for its whole life, because issue signs with them, while a leaf's own objects are
 * freed once their text is written. OpenSSL objects sit in unique_ptr, so an exception at a later
 * step frees what earlier steps made.
 */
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
#include <utility>

namespace rh::test {
namespace {

// The free function is part of the type, so the pointers carry no deleter state and need none
// passed in.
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

// The data pointer leads into the BIO's own buffer, so the text has to be copied out before the
// BIO is freed.
std::string memoryText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A P-256 key and a certificate for it, valid for an hour either side of now, naming `names`
// in its subject alternative names; signed by `issuer` with `issuerKey`, or by itself when
// `issuer` is null. An authority's certificate says so (basic constraints, key usage).
std::pair<PKeyPtr, X509Ptr> makeCertificate(const std::vector<std::string>& names, const char* commonName,
                                            X509* issuer, EVP_PKEY* issuerKey, bool authority) {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) openSslFailed("key generation");
    X509Ptr certificate(X509_new());
    X509* cert = certificate.get();
    if (!cert) openSslFailed("X509_new");

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) openSslFailed("RAND_bytes");
    // With the top bit clear the serial stays below 2^63, a positive number of at most eight
    // bytes.
    serial[0] &= 0x7f;
    std::uint64_t serialNumber = 0;
    for (unsigned char byte : serial) serialNumber = (serialNumber << 8) | byte;

    std::string altNames;
    for (const auto& name : names) {
        if (!altNames.empty()) altNames += ",";
        altNames += (isIPAddress(name) ? "IP:" : "DNS:") + name;
    }

    X509_NAME* subject = X509_get_subject_name(cert);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extensions below look up keys through this context: "hash" reads the subject's public
    // key, and "keyid:always" reads the issuer's key identifier. The public key must therefore be
    // set before extend runs.
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    if (X509_set_version(cert, 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serialNumber) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), 3600) || X509_set_pubkey(cert, key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject) != 1) {
        openSslFailed("certificate fields");
    }
    // X509_add_ext stores a copy, so the local extension is still ours to free.
    auto extend = [&](int nid, const char* value) {
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) openSslFailed("extension");
    };
    if (!altNames.empty()) extend(NID_subject_alt_name, altNames.c_str());
    // The authority's subject key identifier is what "keyid:always" copies into the certificates
    // it issues; without it that extension could not be built.
    if (authority) {
        extend(NID_basic_constraints, "critical,CA:TRUE");
        extend(NID_key_usage, "critical,keyCertSign,cRLSign");
        extend(NID_subject_key_identifier, "hash");
    } else if (issuer) {
        extend(NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers every field and extension, so signing comes last. X509_sign returns the
    // signature's size, and zero means failure.
    if (X509_sign(cert, issuerKey ? issuerKey : key.get(), EVP_sha256()) == 0) openSslFailed("X509_sign");
    return {std::move(key), std::move(certificate)};
}

std::string certificateText(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) openSslFailed("PEM_write_bio_X509");
    return memoryText(bio.get());
}

std::string keyText(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        openSslFailed("PEM_write_bio_PrivateKey");
    }
    return memoryText(bio.get());
}

}  // namespace

SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names) {
    auto [key, cert] = makeCertificate(names, "remote-host test relay", nullptr, nullptr, false);
    return {certificateText(cert.get()), keyText(key.get())};
}

struct TestCertificateAuthority::Keys {
    PKeyPtr key;
    X509Ptr certificate;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
    auto [key, cert] = makeCertificate({}, "remote-host test CA", nullptr, nullptr, true);
    keys_->key = std::move(key);
    keys_->certificate = std::move(cert);
    certificatePEM = certificateText(keys_->certificate.get());
}

// Defaulted here, where Keys is a complete type, because unique_ptr must be able to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

// Each call makes a new key pair and leaves the authority unchanged.
SelfSignedCertificate TestCertificateAuthority::issue(const std::vector<std::string>& names) const {
    auto [key, cert] =
        makeCertificate(names, "remote-host test relay", keys_->certificate.get(), keys_->key.get(), false);
    return {certificateText(cert.get()), keyText(key.get())};
}

}  // namespace rh::test
