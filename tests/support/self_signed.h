#pragma once

#include <string>
#include <vector>

namespace rh::test {

enum class CertificateKey { p256, rsa2048 };

// A self-signed certificate (a P-256 key unless asked for RSA) valid for an hour either side of
// now, naming `names` in its subject alternative names (addresses as IP entries, the rest as DNS
// entries), in PEM form with its private key (PKCS #8).
struct SelfSignedCertificate {
    std::string certificatePEM;
    std::string keyPEM;
};
SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names,
                                                CertificateKey kind = CertificateKey::p256);

}  // namespace rh::test
