// Seeing the driver end: the watch on a real child's pidfd, the words for how a run ended, and the tail of a real
// log file that grows.

#include "platform/exit_watch.hpp"
#include "platform/log_tail.hpp"
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

ChildProcess start_shell(const std::string& script) {
    auto child = spawn_process({.program = "/bin/sh", .args = {"-c", script}});
    if (!child)
        throw std::runtime_error("sh did not start");
    return std::move(*child);
}

void append(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

} // namespace

TEST(ExitWatch, WakesOnceWhenTheChildEndsAndLeavesItToItsOwner) {
    TempDir dir;
    const fs::path go = dir.path() / "go";
    ChildProcess child = start_shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 3");
    ASSERT_GE(child.pidfd(), 0) << "this kernel gives no pidfd";
    std::atomic<int> wakes = 0;
    ExitWatch watch(child.pidfd(), [&] { ++wakes; });
    ASSERT_TRUE(watch.watching());
    // Still running: no wake (the child waits for the file; it cannot end meanwhile).
    auto state = child.try_wait();
    ASSERT_TRUE(state);
    EXPECT_FALSE(*state);
    EXPECT_EQ(wakes.load(), 0);
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return wakes.load() > 0; }));
    // Not reaped by the watch: the owner's handle still gets the exit status.
    state = child.try_wait();
    ASSERT_TRUE(state);
    ASSERT_TRUE(*state);
    EXPECT_EQ(exit_reason_text(**state), "terminé avec le code 3");
    EXPECT_EQ(wakes.load(), 1);
}

TEST(ExitWatch, GoesWithoutWakingWhileTheChildRuns) {
    ChildProcess child = start_shell("exec sleep 600");
    std::atomic<int> wakes = 0;
    {
        ExitWatch watch(child.pidfd(), [&] { ++wakes; });
        EXPECT_TRUE(watch.watching());
    } // joins its thread at once
    EXPECT_EQ(wakes.load(), 0);
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait());
    ExitWatch none(-1, [&] { ++wakes; });
    EXPECT_FALSE(none.watching());
}

TEST(ExitReason, CodeOrSignalOfARealChild) {
    const struct Case {
        const char* script;
        const char* reason;
    } cases[] = {
        {"exit 0", "terminé avec le code 0"},
        {"exit 3", "terminé avec le code 3"},
        {"exit 255", "terminé avec le code 255"},
        {"kill -9 $$", "tué par le signal 9 (Killed)"},
        {"kill -15 $$", "tué par le signal 15 (Terminated)"},
        {"kill -11 $$", "tué par le signal 11 (Segmentation fault)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child = start_shell(c.script);
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(exit_reason_text(*status), c.reason);
    }
}

TEST(LogTail, FollowsAGrowingFile) {
    TempDir dir;
    const fs::path log = dir.path() / "driver.log";
    LogTail tail(12);
    // Missing: nothing, and a second look changes nothing.
    EXPECT_TRUE(tail.refresh(log));
    EXPECT_EQ(tail.text(), "");
    EXPECT_FALSE(tail.refresh(log));

    append(log, "démarrage\r\n");
    EXPECT_TRUE(tail.refresh(log));
    EXPECT_EQ(tail.text(), "démarrage");
    EXPECT_FALSE(tail.refresh(log)) << "an unchanged file is not read again";

    // More than twelve lines: the last twelve, in order; a line still being written counts.
    for (int i = 1; i <= 20; ++i)
        append(log, "ligne " + std::to_string(i) + "\n");
    append(log, "sans fin de ligne");
    EXPECT_TRUE(tail.refresh(log));
    std::string expected;
    for (int i = 10; i <= 20; ++i)
        expected += "ligne " + std::to_string(i) + "\n";
    expected += "sans fin de ligne";
    EXPECT_EQ(tail.text(), expected);
    EXPECT_EQ(tail.last_line(), "sans fin de ligne");

    // Blank lines at the end: the last line said is the last one with text; invalid UTF-8 is shown replaced.
    append(log, "\nport occupé \xff\n\n");
    EXPECT_TRUE(tail.refresh(log));
    EXPECT_EQ(tail.last_line(), "port occupé \uFFFD");

    // Replaced by a new file (a rotation): read anew.
    fs::remove(log);
    append(log, "neuf\n");
    EXPECT_TRUE(tail.refresh(log));
    EXPECT_EQ(tail.text(), "neuf");
    fs::remove(log);
    EXPECT_TRUE(tail.refresh(log));
    EXPECT_EQ(tail.text(), "");
}

TEST(LogTail, ReadsOnlyTheEndOfAHugeFile) {
    TempDir dir;
    const fs::path log = dir.path() / "driver.log";
    {
        std::ofstream out(log);
        const std::string filler(1000, 'x');
        for (int i = 0; i < 5000; ++i) // 5 MB
            out << i << filler << "\n";
        out << "la fin\n";
    }
    LogTail tail(12);
    EXPECT_TRUE(tail.refresh(log));
    EXPECT_EQ(tail.last_line(), "la fin");
    // Twelve whole lines at most, never a cut one at the top.
    const std::string& text = tail.text();
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 11);
    EXPECT_TRUE(text.starts_with("49")) << text.substr(0, 20);
}

// What the driver writes is shown whatever its bytes: a NUL (a log zero-filled after a power cut) hides nothing after
// it, and a last line longer than what is read shows its end.
TEST(LogTail, ShowsEveryLineWhateverItsBytes) {
    using namespace std::string_literals;
    const std::string long_line = std::string(20 * 1024, 'x') + "fin";
    const struct Case {
        const char* name;
        std::string content;
        std::string text;
    } cases[] = {
        {"NUL bytes", "avant\n\0\0\0\nmilieu \0 ici\naprès\n"s, "avant\n���\nmilieu � ici\naprès"},
        {"a zero-filled end", "ligne\n" + std::string(30 * 1024, '\0') + "\nreprise\n", ""},
        // Terminal colours are left out; a lone ESC at the end goes too.
        {"escape sequences and a tab", "\x1b[31mrouge\x1b[0m\tfin\x1b]0;titre\afin\x1b\n", "rouge finfin"},
        {"an overlong last line", "début\n" + long_line + "\n", ""},
        {"an overlong line without an end", long_line, ""},
        {"an overlong line cut inside a character",
         std::string(1, 'a') +
             [] {
                 std::string s;
                 for (int i = 0; i < 9000; ++i)
                     s += "é";
                 return s;
             }(),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path log = dir.path() / "driver.log";
        append(log, c.content);
        LogTail tail(12);
        tail.refresh(log);
        if (!c.text.empty()) {
            EXPECT_EQ(tail.text(), c.text);
        }
        EXPECT_FALSE(tail.text().empty());
        EXPECT_EQ(tail.text().find('\0'), std::string::npos);
        EXPECT_TRUE(is_valid_utf8(tail.text()));
    }
    // The zero-filled end: the line after it is the last one said; the overlong line: its end after "…".
    TempDir dir;
    const fs::path log = dir.path() / "driver.log";
    append(log, "ligne\n" + std::string(30 * 1024, '\0') + "\nreprise\n");
    LogTail tail(12);
    tail.refresh(log);
    EXPECT_EQ(tail.last_line(), "reprise");
    fs::remove(log);
    append(log, "début\n" + long_line + "\n");
    tail.refresh(log);
    EXPECT_TRUE(tail.text().starts_with("…xxx")) << tail.text().substr(0, 10);
    EXPECT_TRUE(tail.text().ends_with("xxxfin"));
    EXPECT_LE(tail.text().size(), 16u * 1024 + 3);
}
