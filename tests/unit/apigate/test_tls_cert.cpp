#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"
#include "tls_cert.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;

using gw::test::TempDir;

TEST(SelfSignedCertificate, NamesTheHostAndItsAddressesAndKeepsTheKeyPrivate) {
    TempDir dir;
    const CertFiles files{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()};
    std::string why;
    ASSERT_TRUE(make_self_signed(files, "gw-1<x>", {"gw-1", "localhost", "127.0.0.1", "::1"}, why)) << why;
    EXPECT_EQ(fs::status(files.key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string fp = certificate_fingerprint(files.cert, why);
    EXPECT_EQ(fp.size(), 32u * 3 - 1);
    ASSERT_TRUE(write_combined_pem(files, (dir.path() / "both.pem").string(), why)) << why;

    // An independent reader of the certificate.
    const std::string out = (dir.path() / "text").string();
    const std::string cmd = "openssl x509 -in " + files.cert + " -noout -text -fingerprint -sha256 > " + out + " 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no openssl here";
    std::ifstream f(out);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Subject: CN = gw-1x"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:gw-1, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("sha256 Fingerprint=" + fp), std::string::npos) << text;
}

}  // namespace
}  // namespace gw::apigate
