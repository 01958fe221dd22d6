/*
 * Checks the file helpers in a temporary directory: settings_value reads one key of a key=value
 * file, read_small_file reads a bounded regular file, replace_file_safely swaps a file's whole
 * content and set_settings changes settings in it. A refusal must leave what was there, so the
 * tests also look at modes, sizes and the number of directory entries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_text.h"
#include "gui_files.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;

using gw::test::read_file;
using gw::test::TempDir;

// Masks off the file type so that the result compares with octal literals; 0 stands for a failed
// stat.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts direct entries, so a temporary file left behind shows up as one too many.
std::size_t entries_in(const TempDir& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(GuiSettingsFile, TheFirstLineOfTheKeyGivesItsValueUntrimmed) {
    TempDir dir;
    // The key must match up to the equals sign: portx and the bare port line are passed over, and
    // the first real port line wins over port=9. Spaces and the carriage return stay in the value,
    // and the last line needs no newline.
    const std::string path = dir.write("conf", "portx=1\nport\n=9\nport= 8080 \r\nport=9\nlast=end");
    struct Case { std::string key; std::optional<std::string> value; };
    for (const Case& c : {Case{"port", " 8080 \r"}, Case{"portx", "1"}, Case{"last", "end"}, Case{"por", std::nullopt},
                          Case{"missing", std::nullopt}})
        EXPECT_EQ(settings_value(path, c.key), c.value) << c.key;
    EXPECT_EQ(settings_value(dir.file("none"), "port"), std::nullopt);
}

TEST(GuiSmallFile, OnlyARegularFileWithinTheBoundIsRead) {
    TempDir dir;
    const std::string file = dir.write("file", "12345");
    // The bound is inclusive: five bytes pass with 5 and fail with 4.
    EXPECT_EQ(read_small_file(file, 5), "12345");
    EXPECT_EQ(read_small_file(file, 4), std::nullopt);
    EXPECT_EQ(read_small_file(dir.write("empty", ""), 0), "");
    // The link is refused although its target is a regular file well within the bound.
    fs::create_symlink(file, dir.file("link"));
    EXPECT_EQ(read_small_file(dir.file("link"), 100), std::nullopt);
    EXPECT_EQ(read_small_file(dir.path().string(), 1 << 20), std::nullopt);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_small_file(dir.file("fifo"), 100), std::nullopt);  // without a writer, no wait either
    EXPECT_EQ(read_small_file(dir.file("none"), 100), std::nullopt);
}

TEST(GuiReplaceFile, TheFileKeepsItsModeUnlessToldAndNothingIsLeftBeside) {
    TempDir dir;
    struct Case { const char* name; std::optional<mode_t> before; mode_t new_mode; bool force; mode_t after; };
    // The file kept holds its 0600 against the 0644 passed, since new_mode counts for a new file
    // or when force is set.
    for (const Case& c : {Case{"kept", 0600, 0644, false, 0600}, Case{"new", std::nullopt, 0640, false, 0640},
                          Case{"forced", 0644, 0600, true, 0600}, Case{"new-default", std::nullopt, 0644, false, 0644}}) {
        const std::string path = dir.file(c.name);
        if (c.before) {
            dir.write(c.name, "old text\n");
            // Sets the old mode explicitly, so the umask has no part in the result.
            ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
        }
        ASSERT_TRUE(replace_file_safely(path, "new text\n", c.new_mode, c.force)) << c.name;
        EXPECT_EQ(read_file(path), "new text\n") << c.name;
        EXPECT_EQ(mode_of(path), c.after) << c.name;
    }
    // One file for each case and no temporary file beside them.
    EXPECT_EQ(entries_in(dir), 4u);

    // Not a regular file: left alone.
    const std::string target = dir.write("target", "target text\n");
    fs::create_symlink(target, dir.file("link"));
    EXPECT_FALSE(replace_file_safely(dir.file("link"), "x"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(read_file(target), "target text\n");
    fs::create_directory(dir.file("sub"));
    EXPECT_FALSE(replace_file_safely(dir.file("sub"), "x"));
    // The four files plus target, link and sub.
    EXPECT_EQ(entries_in(dir), 7u);
    // No directory to put the temporary file in.
    EXPECT_FALSE(replace_file_safely(dir.file("gone/file"), "x"));
}

TEST(GuiReplaceFile, SettingsOfAMissingFileStartItAndAnUnreadableOneIsKept) {
    TempDir dir;
    ASSERT_TRUE(set_settings(dir.file("conf"), {{"status", "enable"}}, 0600));
    EXPECT_EQ(read_file(dir.file("conf")), "status=enable\n");
    EXPECT_EQ(mode_of(dir.file("conf")), 0600u);
    // Over the bound it is no settings file of ours: nothing is rewritten.
    const std::string big = dir.write("big", std::string((1u << 20) + 1, 'x'));
    // The file is one byte over 1 MiB, and its unchanged size shows that no setting was added.
    EXPECT_FALSE(set_settings(big, {{"status", "enable"}}));
    EXPECT_EQ(fs::file_size(big), (1u << 20) + 1);
}

}  // namespace
}  // namespace gw::apigate
