#pragma once

#include <memory>
#include <string>
#include <vector>

namespace rh::test {

enum class CertificateKey { p256, rsa2048 };

// A self-signed certificate (a P-256 key unless asked for RSA) valid for an hour either side of now, naming `names` in its
// subject alternative names (addresses as IP entries, the rest as DNS entries), in PEM form
// with its private key (PKCS #8).
struct SelfSignedCertificate {
    std::string certificatePEM;
    std::string keyPEM;
};
SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names,
                                                CertificateKey kind = CertificateKey::p256);

// A certificate authority of its own (P-256, valid for an hour either side of now) that issues
// certificates for `names` the way makeSelfSignedCertificate names them.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    SelfSignedCertificate issue(const std::vector<std::string>& names) const;

    std::string certificatePEM;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

}  // namespace rh::test
