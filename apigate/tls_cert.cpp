#include "tls_cert.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecp.h"
#include "mbedtls/entropy.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_crt.h"

namespace gw::apigate {

namespace {

struct Rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ok = false;
    Rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char tag[] = "apigate certificate";
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, tag, sizeof tag - 1) == 0;
    }
    ~Rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

struct Pk {
    mbedtls_pk_context ctx;
    Pk() { mbedtls_pk_init(&ctx); }
    ~Pk() { mbedtls_pk_free(&ctx); }
};

struct CrtWriter {
    mbedtls_x509write_cert ctx;
    CrtWriter() { mbedtls_x509write_crt_init(&ctx); }
    ~CrtWriter() { mbedtls_x509write_crt_free(&ctx); }
};

struct Crt {
    mbedtls_x509_crt ctx;
    Crt() { mbedtls_x509_crt_init(&ctx); }
    ~Crt() { mbedtls_x509_crt_free(&ctx); }
};

// Writes through a temporary name, so a reader never sees half a file.
bool write_private_file(const std::string& path, std::string_view data, mode_t mode, std::string& why) {
    const std::string tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 || !written) {
        why = "cannot write " + tmp + ": " + std::strerror(written ? errno : err);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string& out, std::string& why) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    char buf[4096];
    std::size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    if (std::ferror(f.get())) {
        why = "cannot read " + path;
        return false;
    }
    return true;
}

// The subject holds only the common name; every other character is ours.
std::string subject_of(const std::string& common_name) {
    std::string cn;
    for (char c : common_name)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') cn += c;
    if (cn.empty()) cn = "gateway";
    return "CN=" + cn;
}

// The subject alternative names: DNS names first, then addresses, as the
// library's linked list (which points into this object).
struct AltNames {
    std::vector<std::string> dns;
    std::vector<std::array<unsigned char, 16>> ips;
    std::vector<std::size_t> ip_lengths;
    std::vector<mbedtls_x509_san_list> list;

    explicit AltNames(const std::vector<std::string>& names) {
        for (const std::string& name : names) add(name);
        list.resize(dns.size() + ips.size());
        std::size_t k = 0;
        for (const std::string& d : dns) {
            list[k].node.type = MBEDTLS_X509_SAN_DNS_NAME;
            list[k].node.san.unstructured_name.p = reinterpret_cast<unsigned char*>(const_cast<char*>(d.data()));
            list[k].node.san.unstructured_name.len = d.size();
            ++k;
        }
        for (std::size_t i = 0; i < ips.size(); ++i, ++k) {
            list[k].node.type = MBEDTLS_X509_SAN_IP_ADDRESS;
            list[k].node.san.unstructured_name.p = ips[i].data();
            list[k].node.san.unstructured_name.len = ip_lengths[i];
        }
        // The library writes the list back to front.
        std::reverse(list.begin(), list.end());
        for (std::size_t i = 0; i < list.size(); ++i) list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    AltNames(const AltNames&) = delete;
    AltNames& operator=(const AltNames&) = delete;

private:
    void add(const std::string& name) {
        std::array<unsigned char, 16> raw{};
        if (inet_pton(AF_INET, name.c_str(), raw.data()) == 1) {
            ips.push_back(raw);
            ip_lengths.push_back(4);
        } else if (inet_pton(AF_INET6, name.c_str(), raw.data()) == 1) {
            ips.push_back(raw);
            ip_lengths.push_back(16);
        } else if (!name.empty()) {
            dns.push_back(name);
        }
    }
};

}  // namespace

bool make_self_signed(const CertFiles& files, const std::string& common_name, const std::vector<std::string>& names,
                      std::string& why) {
    Rng rng;
    Pk key;
    CrtWriter crt;
    if (!rng.ok || mbedtls_pk_setup(&key.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.ctx), mbedtls_ctr_drbg_random, &rng.drbg) != 0) {
        why = "cannot make a key";
        return false;
    }
    unsigned char serial[16];
    if (mbedtls_ctr_drbg_random(&rng.drbg, serial, sizeof serial) != 0) {
        why = "cannot make a serial number";
        return false;
    }
    serial[0] &= 0x7F;  // a positive number
    serial[0] |= 0x01;  // without a leading zero octet

    const std::string subject = subject_of(common_name);
    const AltNames alt(names);
    const std::vector<mbedtls_x509_san_list>& san = alt.list;

    mbedtls_x509write_crt_set_version(&crt.ctx, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt.ctx, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt.ctx, &key.ctx);
    mbedtls_x509write_crt_set_issuer_key(&crt.ctx, &key.ctx);
    // Fixed, wide dates: the appliance may start with its clock unset.
    if (mbedtls_x509write_crt_set_subject_name(&crt.ctx, subject.c_str()) != 0 ||
        mbedtls_x509write_crt_set_issuer_name(&crt.ctx, subject.c_str()) != 0 ||
        mbedtls_x509write_crt_set_serial_raw(&crt.ctx, serial, sizeof serial) != 0 ||
        mbedtls_x509write_crt_set_validity(&crt.ctx, "20000101000000", "20491231235959") != 0 ||
        mbedtls_x509write_crt_set_basic_constraints(&crt.ctx, 0, -1) != 0 ||
        mbedtls_x509write_crt_set_key_usage(&crt.ctx, MBEDTLS_X509_KU_DIGITAL_SIGNATURE) != 0 ||
        mbedtls_x509write_crt_set_subject_key_identifier(&crt.ctx) != 0 ||
        (!san.empty() && mbedtls_x509write_crt_set_subject_alternative_name(&crt.ctx, san.data()) != 0)) {
        why = "cannot fill in the certificate";
        return false;
    }
    std::string cert_pem(4096, '\0'), key_pem(2048, '\0');
    if (mbedtls_x509write_crt_pem(&crt.ctx, reinterpret_cast<unsigned char*>(cert_pem.data()), cert_pem.size(),
                                  mbedtls_ctr_drbg_random, &rng.drbg) != 0 ||
        mbedtls_pk_write_key_pem(&key.ctx, reinterpret_cast<unsigned char*>(key_pem.data()), key_pem.size()) != 0) {
        why = "cannot write the certificate";
        return false;
    }
    cert_pem.resize(std::strlen(cert_pem.c_str()));
    key_pem.resize(std::strlen(key_pem.c_str()));
    return write_private_file(files.key, key_pem, 0600, why) && write_private_file(files.cert, cert_pem, 0644, why);
}

bool write_combined_pem(const CertFiles& files, const std::string& combined, std::string& why) {
    std::string key, cert;
    if (!read_file(files.key, key, why) || !read_file(files.cert, cert, why)) return false;
    if (!key.empty() && key.back() != '\n') key.push_back('\n');
    return write_private_file(combined, key + cert, 0600, why);
}

std::string certificate_fingerprint(const std::string& cert_file, std::string& why) {
    Crt crt;
    if (mbedtls_x509_crt_parse_file(&crt.ctx, cert_file.c_str()) != 0) {
        why = "cannot read a certificate from " + cert_file;
        return {};
    }
    unsigned char digest[32];
    if (mbedtls_sha256(crt.ctx.raw.p, crt.ctx.raw.len, digest, 0) != 0) {
        why = "cannot hash the certificate";
        return {};
    }
    std::string out;
    char two[4];
    for (unsigned char b : digest) {
        (void)std::snprintf(two, sizeof two, "%02X", b);
        if (!out.empty()) out.push_back(':');
        out += two;
    }
    return out;
}

namespace {

// An interface's IPv4 or IPv6 address as text; empty for any other kind.
std::string address_text(const sockaddr* addr) {
    if (!addr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    return text;
}

void add_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::vector<std::string> local_names() {
    std::vector<std::string> names;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.emplace_back(host);
    names.emplace_back("localhost");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            const std::string t = address_text(a->ifa_addr);
            // Link-local addresses need a zone, which no name can carry.
            if (!t.empty() && t.rfind("fe80:", 0) != 0) add_once(names, t);
        }
        ::freeifaddrs(list);
    }
    add_once(names, "127.0.0.1");
    return names;
}

}  // namespace gw::apigate
