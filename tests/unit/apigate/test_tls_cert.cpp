#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"
#include "tls_cert.h"

namespace gw::apigate {
namespace {

using gw::test::TempDir;
namespace fs = std::filesystem;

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

TEST(CombinedPem, KeyThenCertificateInOnePrivateFile) {
    TempDir dir;
    const CertFiles files{dir.write("cert.pem", "CERT\n"), dir.write("key.pem", "KEY")};  // no line end after the key
    const std::string both = dir.write("both.pem", "old\n");
    fs::permissions(both, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::string why;
    ASSERT_TRUE(write_combined_pem(files, both, why)) << why;
    std::ifstream f(both);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), "KEY\nCERT\n");
    EXPECT_EQ(fs::status(both).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(both + ".new"));

    why.clear();
    EXPECT_FALSE(write_combined_pem({files.cert, dir.file("none.pem")}, dir.file("other.pem"), why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(fs::exists(dir.file("other.pem")));
    why.clear();
    EXPECT_EQ(certificate_fingerprint(files.cert, why), "");  // no certificate in it
    EXPECT_FALSE(why.empty());
}

TEST(LocalNames, LocalhostAndLoopbackOnceEachAndNoLinkLocalAddress) {
    const auto names = local_names();
    for (const char* must : {"localhost", "127.0.0.1"})
        EXPECT_EQ(std::count(names.begin(), names.end(), must), 1) << must;
    for (const auto& n : names) {
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
        EXPECT_NE(n.rfind("fe80:", 0), 0u) << n;
        EXPECT_FALSE(n.empty());
    }
}

}  // namespace
}  // namespace gw::apigate
