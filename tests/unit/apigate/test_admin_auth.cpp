#include <gtest/gtest.h>

#include <argon2.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

#include "admin_auth.h"
#include "api_store.h"
#include "cheap_hash.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

using gw::test::TempDir;

TEST(PasswordHash, TheLibraryGivesTheArgon2idTestVector) {
    // An independent check of the build (also on the big-endian target).
    std::uint8_t out[32], pwd[32], salt[16], secret[8], ad[12];
    std::memset(pwd, 1, sizeof pwd);
    std::memset(salt, 2, sizeof salt);
    std::memset(secret, 3, sizeof secret);
    std::memset(ad, 4, sizeof ad);
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = sizeof out;
    ctx.pwd = pwd;
    ctx.pwdlen = sizeof pwd;
    ctx.salt = salt;
    ctx.saltlen = sizeof salt;
    ctx.secret = secret;
    ctx.secretlen = sizeof secret;
    ctx.ad = ad;
    ctx.adlen = sizeof ad;
    ctx.t_cost = 3;
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(hex(out, sizeof out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(PasswordHash, StoredHashIsArgon2idWithTheCostAndASaltOfItsOwn) {
    TempDir dir;
    AdminStore admins;
    ASSERT_TRUE(admins.open((dir.path() / "api.db").string())) << admins.why();
    EXPECT_FALSE(admins.any());
    ASSERT_TRUE(admins.set_password("admin", "correct horse", 100));
    const auto stored = admins.stored_hash("admin");
    ASSERT_TRUE(stored);
    // 16 salt bytes and 32 hash bytes in unpadded base64.
    const std::string prefix = "$argon2id$v=19$m=19456,t=3,p=1$";
    ASSERT_EQ(stored->rfind(prefix, 0), 0u) << *stored;
    const std::string rest = stored->substr(prefix.size());
    EXPECT_EQ(rest.find('$'), 22u) << *stored;
    EXPECT_EQ(rest.size(), 22u + 1 + 43u) << *stored;

    EXPECT_EQ(admins.verify("admin", "correct horse"), 100);
    EXPECT_EQ(admins.verify("admin", "correct horsE"), std::nullopt);
    EXPECT_EQ(admins.verify("root", "correct horse"), std::nullopt);  // against the dummy hash

    // The file holds the hash only.
    std::ifstream f(dir.path() / "api.db", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("correct horse"), std::string::npos);
}

TEST(PasswordHash, VerifyTakesOnlyArgon2idAndEachHashHasItsOwnSalt) {
    const auto a = hash_password("password1", CHEAP);
    const auto b = hash_password("password1", CHEAP);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(verify_password(*a, "password1"));
    EXPECT_FALSE(verify_password(*a, "password2"));
    EXPECT_FALSE(verify_password(*a, ""));
    std::string as_i = *a;
    as_i.replace(0, 9, "$argon2i");
    for (const std::string& bad : {std::string(), std::string("password1"), as_i, a->substr(0, a->size() - 1)})
        EXPECT_FALSE(verify_password(bad, "password1")) << bad;
}

TEST(AdminPasswordCommand, RefusesShortPasswordsAndBadNames) {
    struct Case { std::string password; bool ok; };
    for (const Case& c : {Case{"", false}, Case{"1234567", false}, Case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
                          Case{"12345678", true}, Case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true}})
        EXPECT_EQ(password_problem(c.password).has_value(), !c.ok) << c.password;
    EXPECT_EQ(admin_name_problem("admin"), std::nullopt);
    for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a\nb"), std::string("a\tb")})
        EXPECT_TRUE(admin_name_problem(bad)) << bad;
}

TEST(AdminPasswordCommand, ReadsTheFirstLineOfStandardInput) {
    struct Case { std::string input; std::optional<std::string> password; };
    for (const Case& c : {Case{"secret-pass\nsecond line\n", "secret-pass"}, Case{"secret-pass\r\n", "secret-pass"},
                          Case{"no newline at end", "no newline at end"}, Case{"", std::nullopt},
                          Case{"\n", std::nullopt}, Case{"7 chars\n", std::nullopt},
                          Case{std::string(5000, 'x') + "\n", std::nullopt}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        std::string why;
        EXPECT_EQ(read_new_password(fds[0], why), c.password) << c.input.substr(0, 40);
        if (!c.password) {
            EXPECT_FALSE(why.empty());
        }
        ::close(fds[0]);
    }
}

TEST(AdminStore, ANewPasswordIsAlwaysLaterThanTheOld) {
    TempDir dir;
    AdminStore admins(CHEAP);
    ASSERT_TRUE(admins.open((dir.path() / "api.db").string()));
    ASSERT_TRUE(admins.set_password("admin", "first-password", 500));
    ASSERT_TRUE(admins.set_password("admin", "second-password", 500));  // the same second
    EXPECT_EQ(admins.changed("admin"), 501);
    EXPECT_EQ(admins.verify("admin", "first-password"), std::nullopt);
    EXPECT_EQ(admins.verify("admin", "second-password"), 501);
    EXPECT_EQ(admins.changed("nobody"), std::nullopt);
}

}  // namespace
}  // namespace gw::apigate
