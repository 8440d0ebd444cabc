// The folder libX11 keeps its parsed Compose table in for the panel.
#include "platform/compose_cache.hpp"
#include "test_env.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

// XCOMPOSECACHE and XDG_CACHE_HOME are set per case through ScopedEnv. A folder is expected only
// for a non-root euid when nothing is already named. It must exist with exactly owner rwx once the
// permissions are masked to the rwx bits.
TEST(ComposeCache, AnOwnerOnlyFolderInTheCacheHomeForAUserOtherThanRoot) {
    TempDir scratch;
    // Used as a cache home in which no folder can be created, because it is a regular file.
    write_file(scratch.path() / "a-file", "not a folder");
    struct Case {
        const char* name;
        uid_t euid;
        std::optional<std::string> named; // XCOMPOSECACHE already set
        fs::path cache_home;              // XDG_CACHE_HOME
        std::optional<fs::path> expected; // the folder given, made
    } cases[] = {
        {"a user", 1000, std::nullopt, scratch.path() / "cache", scratch.path() / "cache/vexora-panel/compose"},
        {"root: libX11 keeps no cache for it", 0, std::nullopt, scratch.path() / "root-cache", std::nullopt},
        {"the user's own folder named", 1000, "/somewhere/else", scratch.path() / "named", std::nullopt},
        {"no folder can be made", 1000, std::nullopt, scratch.path() / "a-file", std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv named("XCOMPOSECACHE", c.named);
        ScopedEnv home("XDG_CACHE_HOME", c.cache_home.string());
        const auto folder = compose_cache_folder(c.euid);
        EXPECT_EQ(folder, c.expected) << c.name;
        if (c.expected) {
            EXPECT_TRUE(fs::is_directory(*c.expected)) << c.name;
            EXPECT_EQ(fs::status(*c.expected).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
        } else if (c.cache_home != scratch.path() / "a-file") {
            EXPECT_FALSE(fs::exists(c.cache_home)) << c.name << ": made a folder it does not name";
        }
    }
}
