// The server's certificate: the administrator's files, or one the front
// end makes for itself at first start (self-signed, its fingerprint logged
// so a client can pin it).
#pragma once

#include <string>
#include <vector>

namespace gw::apigate {

struct CertFiles {
    std::string cert;  // PEM certificate (chain)
    std::string key;   // PEM private key
};

// Makes a self-signed ECDSA P-256 certificate for `names` (host names and
// literal IPv4/IPv6 addresses) and writes both files (the key 0600).
bool make_self_signed(const CertFiles& files, const std::string& common_name, const std::vector<std::string>& names,
                      std::string& why);

// The one file the HTTP library reads: key then certificate, 0600.
bool write_combined_pem(const CertFiles& files, const std::string& combined, std::string& why);

// SHA-256 of the first certificate in a PEM file, as "AB:CD:..."; empty
// with why when it cannot be read.
std::string certificate_fingerprint(const std::string& cert_file, std::string& why);

// This host's name and its addresses, for a made certificate.
std::vector<std::string> local_names();

}  // namespace gw::apigate
