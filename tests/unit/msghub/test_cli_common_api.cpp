/*
 * Checks writing and reading of key=value option files, each in a temporary directory. The set
 * cases compare the whole file afterwards, so a line changed by mistake fails too, and then repeat
 * the write through write_option. The get cases hold that a failed read leaves the caller's string
 * as it was.
 */
#include <gtest/gtest.h>

#include "cli_common_api.h"
#include "hub_fixture.h"

namespace gw::msghub {
namespace {

struct SetCase {
    const char* before;  // nullptr: no file
    const char* key;
    const char* value;
    const char* after;
};

TEST(CliSetOption, RewritesOnlyTheKeyLines) {
    const SetCase cases[] = {
        {"status=enable\ntimeout=30\n", "status", "disable", "status=disable\ntimeout=30\n"},
        {"a=1\nstatus=x\nb=2\nstatus=y\n", "status", "z", "a=1\nstatus=z\nb=2\nstatus=z\n"},
        {nullptr, "last-done", "17", "last-done=17\n"},
        {"timeout2=5\n", "timeout", "30", "timeout2=5\ntimeout=30\n"},
        {"timeout2=5", "timeout", "30", "timeout2=5\ntimeout=30\n"},  // no final line feed
        {"", "k", "v", "k=v\n"},
    };
    for (const auto& c : cases) {
        gw::test::TempDir dir;
        const std::string path = dir.file("options");
        if (c.before) dir.write("options", c.before);
        EXPECT_EQ(cli_set_option(path.c_str(), c.key, c.value), 1) << c.key;
        EXPECT_EQ(test::read_file(path), c.after) << (c.before ? c.before : "(none)");
        // Runs on the file just rewritten, so the same pair must not add a second line. Success is
        // 0 here but 1 from cli_set_option.
        EXPECT_EQ(write_option(path.c_str(), c.key, c.value), 0);
        EXPECT_EQ(test::read_file(path), c.after) << "write_option, same result";
    }
}

TEST(CliSetOption, FailsAndKeepsTheFileWhenNoTemporaryFileCanBeMade) {
    gw::test::TempDir dir;
    const std::string path = dir.write("options", "status=enable\n");
    // The template lies in a directory that was never made, which makes creating the temporary
    // file fail.
    EXPECT_FALSE(rewrite_option(path.c_str(), "status", "x", (dir.file("missing") + "/t-XXXXXX").c_str()));
    EXPECT_EQ(test::read_file(path), "status=enable\n");
}

TEST(CliGetOption, ReadsThePrefixKeyedValue) {
    gw::test::TempDir dir;
    const std::string path = dir.write("options", "timeout2=5\ntimeout=30\nstatus=enable");
    std::string out = "unchanged";
    EXPECT_EQ(cli_get_option(path.c_str(), "timeout", out), 1);
    EXPECT_EQ(out, "30");
    EXPECT_EQ(cli_get_option(path.c_str(), "status", out), 1);
    EXPECT_EQ(out, "enable");  // last line without a line feed
    out = "unchanged";
    // "time" begins both timeout lines, but no "=" follows it there, so neither may match.
    EXPECT_EQ(cli_get_option(path.c_str(), "time", out), 0);
    EXPECT_EQ(cli_get_option(dir.file("none").c_str(), "status", out), 0);
    EXPECT_EQ(out, "unchanged");
}

}  // namespace
}  // namespace gw::msghub
