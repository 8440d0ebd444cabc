// Files mapped copy-on-write.
#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

TEST(MappedFile, ShowsTheFileAndKeepsWritesToItself) {
    TempDir dir;
    const auto path = dir.path() / "font.ttf";
    write_file(path, "abcdef");
    auto mapped = MappedFile::open(path);
    ASSERT_TRUE(mapped) << failure_said(mapped.error());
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
        const char* call;
        int error;
    } cases[] = {{"missing", "open", ENOENT}, {"empty", "mmap", EINVAL}, {".", "mmap", EISDIR}};
    for (const auto& c : cases) {
        auto mapped = MappedFile::open(dir.path() / c.name);
        ASSERT_FALSE(mapped) << c.name;
        EXPECT_EQ(failure_said(mapped.error()),
                  c.call + (" " + (dir.path() / c.name).string()) + ": " + system_error_text(c.error));
    }
}

// A file refused is said by the call that refused it, on the path, with the cause kept apart from any text: a missing
// file is recognised by its error number, the others by their kind.
TEST(RegularFile, RefusalNamesTheCallThePathAndTheCause) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    write_file(dir.path() / "big", "abcd");
    const struct {
        const char* name;
        Failure::Kind kind;
        bool missing;
        std::string said; // after "<call> <path>: "
    } cases[] = {
        {"missing", Failure::Kind::System, true, system_error_text(ENOENT)},
        {"pipe", Failure::Kind::NotRegular, false, "ce n'est pas un fichier ordinaire (tube nommé)"},
        {".", Failure::Kind::NotRegular, false, "ce n'est pas un fichier ordinaire (répertoire)"},
        {"big", Failure::Kind::TooBig, false, "fichier trop grand (4 octets, au plus 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        const auto read = read_regular_file(path, 3);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().is(ENOENT), c.missing);
        EXPECT_EQ(failure_said(read.error()),
                  (c.kind == Failure::Kind::TooBig ? "read " : "stat ") + path.string() + ": " + c.said);
        if (c.kind == Failure::Kind::TooBig)
            continue; // a file of any size takes appended lines
        // Opening for appending refuses the same things the same way, without waiting on the pipe.
        const auto opened = open_for_appending(path);
        if (c.missing) {
            ASSERT_TRUE(opened) << failure_said(opened.error());
            ::close(*opened);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(failure_said(opened.error()), "stat " + path.string() + ": " + c.said);
        }
    }
}
