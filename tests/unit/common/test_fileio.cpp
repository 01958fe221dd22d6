#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fileio.h"
#include "temp_dir.h"

namespace gw {
namespace {

TEST(FileIo, ReadsTheWholeFileOrItsTail) {
    test::TempDir dir;
    const std::string path = dir.write("f", std::string("head\n") + std::string(20000, 'x') + "\nend\n");
    struct Case {
        std::size_t from_end;
        std::size_t size;
        std::string tail;
    } const cases[] = {
        {0, 20010, "x\nend\n"},
        {6, 6, "x\nend\n"},
        {20005, 20005, "x\nend\n"},  // more than one read
        {20010, 20010, "x\nend\n"},  // all of it
        {99999, 20010, "x\nend\n"},  // beyond the start: the whole file
    };
    for (const auto& c : cases) {
        const auto got = read_file(path.c_str(), c.from_end);
        ASSERT_TRUE(got) << c.from_end;
        EXPECT_EQ(got->size(), c.size) << c.from_end;
        EXPECT_EQ(got->substr(got->size() - c.tail.size()), c.tail) << c.from_end;
    }
    EXPECT_EQ(read_file(path.c_str())->substr(0, 5), "head\n");
    EXPECT_FALSE(read_file(dir.file("missing").c_str()));
    EXPECT_EQ(read_file(dir.write("empty", "").c_str()), std::string());
}

TEST(FileIo, WritingReplacesOrMakesTheFile) {
    test::TempDir dir;
    const std::string path = dir.write("f", std::string(100, 'o'));
    ASSERT_TRUE(write_file(path.c_str(), std::string_view("new\0", 4)));
    EXPECT_EQ(read_file(path.c_str()), std::string("new\0", 4));

    const mode_t old_mask = ::umask(022);
    const std::string made = dir.file("made");
    EXPECT_TRUE(write_file(made.c_str(), "x"));
    ::umask(old_mask);
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(write_file(dir.file("no/such/dir").c_str(), "x"));
}

}  // namespace
}  // namespace gw
