#pragma once

#include <memory>
#include <string>
#include <vector>

namespace rh::test {

// A self-signed P-256 certificate valid for an hour either side of now, naming `names` in its
// subject alternative names (addresses as IP entries, the rest as DNS entries), in PEM form
// with its private key (PKCS #8).
struct SelfSignedCertificate {
    std::string certificatePEM;
    std::string keyPEM;
};
SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names);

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
