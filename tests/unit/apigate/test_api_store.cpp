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

}  // namespace
}  // namespace gw::apigate
