#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "api_store.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

using gw::test::TempDir;

class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    ApiStore store;
    void SetUp() override { ASSERT_TRUE(store.open((dir.path() / "api.db").string())) << store.why(); }
};

TEST_F(StoreTest, KeysAreCheckedAgainstASaltedHashAndCanBeRevoked) {
    const auto a = store.create_key("shop", 1000);
    const auto b = store.create_key("crm", 1001);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->secret_key.rfind("gw_" + a->info.id + "_", 0), 0u);
    EXPECT_EQ(store.check_key(a->secret_key), a->info.id);
    EXPECT_EQ(store.check_key(b->secret_key), b->info.id);
    std::string forged = a->secret_key;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(store.check_key(forged), std::nullopt);
    // Another key's secret under this key's id.
    EXPECT_EQ(store.check_key("gw_" + a->info.id + b->secret_key.substr(11)), std::nullopt);
    for (const char* junk : {"", "gw_", "gw_zzzzzzzz_" "0123456789012345678901234567890123456789012", "Bearer x"})
        EXPECT_EQ(store.check_key(junk), std::nullopt) << junk;
    ASSERT_TRUE(store.revoke_key(a->info.id));
    EXPECT_EQ(store.check_key(a->secret_key), std::nullopt);
    EXPECT_EQ(store.check_key(b->secret_key), b->info.id);
    EXPECT_FALSE(store.revoke_key("00000000"));
    const auto keys = store.list_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].revoked);
    EXPECT_FALSE(keys[1].revoked);

    // The database never holds the secret.
    std::ifstream f(dir.path() / "api.db", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(a->secret_key.substr(12)), std::string::npos);
}

TEST_F(StoreTest, MessagesAreListedNewestFirstAndAnswersAreKeptPerKey) {
    for (std::uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(store.add_message({id, 100 + static_cast<long>(id), 2}, "k1"));
    const auto page = store.messages(1, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, 4u);
    EXPECT_EQ(page[1].id, 3u);
    EXPECT_EQ(store.message_count(), 5);
    EXPECT_EQ(store.message(3)->created, 103);

    ASSERT_TRUE(store.keep_answer("k1", "retry-1", {202, R"({"id":1})", "h"}, 1000));
    EXPECT_EQ(store.answer_for("k1", "retry-1", 1001)->body, R"({"id":1})");
    EXPECT_EQ(store.answer_for("k2", "retry-1", 1001), std::nullopt);  // keys do not share answers
    EXPECT_EQ(store.answer_for("k1", "retry-1", 1000 + IDEMPOTENCY_KEEP_SECONDS + 1), std::nullopt);
}

TEST(StoreHelpers, DigestsAndEncodingsGiveTheStandardsVectors) {
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4648's vectors, without the padding, and the two letters of the URL alphabet.
    struct Case { std::string in, out; };
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg"},
                          Case{"fooba", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "-_8"},
                          Case{std::string("\x00\x00\x00", 3), "AAAA"}})
        EXPECT_EQ(base64url(bytes(c.in), c.in.size()), c.out) << c.out;
    const std::string raw("\x00\x0f\xa0\xff", 4);
    EXPECT_EQ(hex(bytes(raw), raw.size()), "000fa0ff");
    const std::string other("\x00\x0f\xa0\xfe", 4);
    EXPECT_TRUE(same_bytes(bytes(raw), bytes(raw), raw.size()));
    EXPECT_FALSE(same_bytes(bytes(raw), bytes(other), raw.size()));
    EXPECT_TRUE(same_bytes(bytes(raw), bytes(other), raw.size() - 1));
}

TEST(StoreHelpers, OnlyKeysOfTheExactShapeSplit) {
    const std::string secret(43, 's');
    struct Case { std::string key; bool ok; };
    for (const Case& c : {Case{"gw_0123abcd_" + secret, true}, Case{"gw_0123ABCD_" + secret, false},
                          Case{"gw_0123abcg_" + secret, false}, Case{"gx_0123abcd_" + secret, false},
                          Case{"gw_0123abcd-" + secret, false}, Case{"gw_0123abcd_" + secret + "s", false},
                          Case{"gw_0123abcd_" + secret.substr(1), false}, Case{"gw_0123abc_" + secret + "s", false},
                          Case{"", false}}) {
        std::string id, rest;
        EXPECT_EQ(split_key(c.key, id, rest), c.ok) << c.key;
        if (c.ok) {
            EXPECT_EQ(id, "0123abcd");
            EXPECT_EQ(rest, secret);
        }
    }
}

}  // namespace
}  // namespace gw::apigate
