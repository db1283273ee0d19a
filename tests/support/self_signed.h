#pragma once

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

}  // namespace rh::test
