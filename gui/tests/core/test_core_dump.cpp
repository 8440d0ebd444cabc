// The API key never reaches a core file: a real process that loaded it is killed by SIGSEGV after
// "ulimit -c unlimited", with and without the panel's limit, and what it leaves is searched for the key.

#include "config/driver_config.hpp"
#include "platform/core_dumps.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Crash {
    bool core_dumped = false; // the wait status says a core was dumped
    bool key_on_disk = false; // a file the crash left in its working directory holds the key
    std::size_t core_bytes = 0;
};

// A child that loads config.json (with its key) from `home`, raises its core limit as "ulimit -c unlimited" does,
// forbids core dumps when asked, and dies of SIGSEGV in `directory`.
Crash crash_holding_the_key(const fs::path& directory, const std::string& key, bool forbid) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(directory.c_str()) != 0)
            ::_exit(90);
        rlimit limit{};
        ::getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_CORE, &limit) != 0)
            ::_exit(91);
        const DriverConfig config = load_config();
        if (config.api_key != key)
            ::_exit(92);
        if (forbid)
            forbid_core_dumps();
        // The system's own action for SIGSEGV, not the sanitizer's report.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGSEGV, &action, nullptr);
        ::kill(::getpid(), SIGSEGV);
        ::_exit(93);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    Crash crash;
    crash.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        crash.core_bytes += bytes.size();
        if (bytes.find(key) != std::string::npos)
            crash.key_on_disk = true;
    }
    return crash;
}

} // namespace

TEST(CoreDump, NoCoreHoldsTheKey) {
    ScratchHome home;
    DriverConfig config;
    config.driver_mode = "cloud";
    config.api_key = "org_key" + std::to_string(::getpid()) + "QzT8wLp3";
    ASSERT_TRUE(save_config(config));

    // Without the limit, the same crash leaves a core holding the key (where the system keeps cores at all).
    TempDir unguarded;
    const Crash control = crash_holding_the_key(unguarded.path(), config.api_key, false);
    if (!control.core_dumped || control.core_bytes == 0)
        GTEST_SKIP() << "this system writes no core file in the working directory (see /proc/sys/kernel/core_pattern)";
    EXPECT_TRUE(control.key_on_disk) << control.core_bytes << " bytes left";

    TempDir guarded;
    const Crash crash = crash_holding_the_key(guarded.path(), config.api_key, true);
    EXPECT_FALSE(crash.core_dumped);
    EXPECT_FALSE(crash.key_on_disk);
    EXPECT_EQ(crash.core_bytes, 0u);
}
