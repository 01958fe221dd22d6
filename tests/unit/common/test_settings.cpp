#include <gtest/gtest.h>

#include "settings.h"
#include "temp_dir.h"

using gw::test::TempDir;

namespace {

TEST(SettingsNames, FilesFollowTheirPatterns) {
    EXPECT_EQ(gw::settings::delivery_target_file(), "/var/config/http_server_conf_1");
    EXPECT_EQ(gw::settings::modem_settings_file(0), "/var/config/mdm0_initstrings");
}

TEST(Settings, ExactValuesAndDefaults) {
    TempDir dir;
    const std::string path = dir.write("api.conf", "pdu-status=enable\r\npdu-combinesend=enable\n");
    const gw::settings::Setting status{path.c_str(), "pdu-status", ""};
    const gw::settings::Setting combine{path.c_str(), "pdu-combinesend", ""};
    const gw::settings::Setting missing{path.c_str(), "protocol", "1"};
    EXPECT_FALSE(gw::settings::equals(status, gw::settings::ENABLE));  // CR makes it another value
    EXPECT_TRUE(gw::settings::equals(combine, gw::settings::ENABLE));
    EXPECT_EQ(gw::settings::value_or_default(missing), "1");
    EXPECT_EQ(gw::settings::read(missing), std::nullopt);
}

TEST(Settings, InternationalDigitLimit) {
    TempDir dir;
    struct Case {
        const char* content;
        int limit;
    } cases[] = {
        {"int-dialing=enable\nmax-digits=12\n", 12},
        {"int-dialing=disable\nmax-digits=12\n", 0},
        {"max-digits=9\nint-dialing=disable\n", 9},
        {"something=else\n", 0},
        {"max-digits=\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gw::settings::international_digit_limit(dir.write("intl", c.content).c_str()), c.limit) << c.content;
    EXPECT_EQ(gw::settings::international_digit_limit(dir.file("missing").c_str()), 0);
}

}  // namespace
