// Files mapped copy-on-write.
#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>

TEST(MappedFile, ShowsTheFileAndKeepsWritesToItself) {
    TempDir dir;
    const auto path = dir.path() / "font.ttf";
    write_file(path, "abcdef");
    auto mapped = MappedFile::open(path);
    ASSERT_TRUE(mapped) << mapped.error();
    ASSERT_EQ(std::string_view(mapped->bytes().data(), mapped->bytes().size()), "abcdef");
    mapped->bytes()[0] = 'X';
    EXPECT_EQ(mapped->bytes()[0], 'X');
    EXPECT_EQ(read_file(path), "abcdef") << "the file itself never changes";

    // Moved, the mapping goes with the new owner.
    MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(mapped->bytes().empty());
    EXPECT_EQ(std::string_view(moved.bytes().data(), moved.bytes().size()), "Xbcdef");
}

TEST(MappedFile, MissingEmptyOrDirectoryGivesTheSystemError) {
    TempDir dir;
    write_file(dir.path() / "empty", "");
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"missing", system_error_text(ENOENT)}, {"empty", system_error_text(EINVAL)}, {".", system_error_text(EISDIR)}};
    for (const auto& c : cases) {
        auto mapped = MappedFile::open(dir.path() / c.name);
        ASSERT_FALSE(mapped) << c.name;
        EXPECT_EQ(mapped.error(), c.error) << c.name;
    }
}
