// A test certificate authority and server certificates made with OpenSSL, for the test relay:
// the authority is written once to a folder and read again on later starts, so a relay that is
// stopped and started again is still trusted by the clients that were given its roots.
#pragma once

#include <string>

namespace lumenvale::tools {

struct TestCertificate {
    std::string certificate_pem;  // the server's certificate
    std::string key_pem;          // its private key
    std::string authority_pem;    // the authority that signed it (the clients' root)
};

// The authority of `folder` ("ca.pem" and "ca.key"; made when missing) and a fresh certificate
// signed by it for `name` (a DNS name or an IP address, as subjectAltName). Throws on failure.
TestCertificate make_test_certificate(const std::string& folder, const std::string& name);

}  // namespace lumenvale::tools
