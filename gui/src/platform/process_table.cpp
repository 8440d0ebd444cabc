/*
 * Reads what /proc tells about processes and holds processes through pidfds. Small helpers build
 * /proc/PID paths, parse decimal pids and pull numbers out of /proc/PID/status. own_user_processes
 * walks /proc with them, keeping the processes whose real uid is the panel's and sparing the panel
 * and its chain of ancestors. ProcessHandle opens a pidfd on any pid, so signals and end checks
 * reach that exact process. wait_until_ended polls a set of handles until all have ended or the
 * deadline passes.
 */
#include "platform/process_table.hpp"

#include "platform/files.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

std::filesystem::path proc_path(pid_t pid, const char* entry) {
    return std::filesystem::path("/proc") / std::to_string(pid) / entry;
}

// Rejects trailing text, partial numbers and values ≤ 0, so /proc entries such as "self" are
// skipped. "1234" gives 1234; "12a" gives nothing.
std::optional<pid_t> parse_pid(std::string_view text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// A /proc file's text; empty when the process is gone, even between opening and reading (the read fails with
// ESRCH then, which a stream buffer would throw).
std::string read_small_file(const std::filesystem::path& path) {
    return read_whole_file(path).value_or(std::string());
}

// The first number after "Name:" in /proc/PID/status.
std::optional<long> status_field(pid_t pid, std::string_view name) {
    // A status that cannot be read is empty, so the key is not found and the result is nothing.
    const std::string status = read_small_file(proc_path(pid, "status"));
    const std::string key = "\n" + std::string(name) + ":";
    // The leading "\n" lets the first line match like the others and keeps a key from matching the
    // tail of a longer name. For "Name:\tx\nPPid:\t1\n", "\nPPid:" is found at 8, start is 8+6-1 =
    // 13 (the tab), and 1 is parsed.
    const size_t at = ("\n" + status).find(key);
    if (at == std::string::npos)
        return std::nullopt;
    size_t start = at + key.size() - 1; // "\n" was prepended for the search
    while (start < status.size() && (status[start] == ' ' || status[start] == '\t'))
        ++start;
    long value = 0;
    const auto [end, error] = std::from_chars(status.data() + start, status.data() + status.size(), value);
    // from_chars stops at the first non-digit, so from "Uid:\t1000\t1000…" only the first number
    // is taken.
    if (error != std::errc() || end == status.data() + start)
        return std::nullopt;
    return value;
}

// The panel and every process above it, up to the first process.
std::set<pid_t> self_and_ancestors() {
    std::set<pid_t> chain;
    // The walk stops at a pid ≤ 0 (the first process's PPid is 0), at an unreadable status, or at
    // a pid already in the chain.
    for (pid_t pid = ::getpid(); pid > 0 && chain.insert(pid).second;) {
        const auto parent = status_field(pid, "PPid");
        if (!parent)
            break;
        pid = static_cast<pid_t>(*parent);
    }
    return chain;
}

} // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0)
        return std::nullopt;
    return FileId{metadata.st_dev, metadata.st_ino};
}

std::expected<std::vector<pid_t>, Failure> own_user_processes() {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::unexpected(Failure{"opendir", errno, "/proc"});
    // Computed once, before the scan, rather than for each entry.
    const std::set<pid_t> spared = self_and_ancestors();
    const auto me = static_cast<long>(::getuid());
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid || spared.contains(*pid))
            continue;
        // "Uid:" gives the real, effective, saved and file-system user; the first is the real one.
        if (status_field(*pid, "Uid") == me)
            pids.push_back(*pid);
    }
    ::closedir(proc);
    return pids;
}

std::optional<FileId> executable_id(pid_t pid) {
    return file_id(proc_path(pid, "exe"));
}

std::string executable_link(pid_t pid) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(proc_path(pid, "exe"), error);
    return error ? std::string() : target.string();
}

std::vector<std::string> command_line(pid_t pid) {
    const std::string text = read_small_file(proc_path(pid, "cmdline"));
    std::vector<std::string> args;
    size_t start = 0;
    // Splits on NUL. "a\0b\0" gives {"a","b"}: the final NUL adds no empty argument. An unreadable
    // or empty file gives no arguments.
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

pid_t parent_of(pid_t pid) {
    return static_cast<pid_t>(status_field(pid, "PPid").value_or(0));
}

std::filesystem::path working_directory_of(pid_t pid) {
    return proc_path(pid, "cwd");
}

std::expected<ProcessHandle, Failure> ProcessHandle::open(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return std::unexpected(Failure{"pidfd_open", errno, "pid " + std::to_string(pid)});
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return ProcessHandle(pid, pidfd);
}

std::expected<void, Failure> ProcessHandle::signal(int sig) const {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
        return std::unexpected(Failure{"pidfd_send_signal", errno, "pid " + std::to_string(pid_)});
    return {};
}

bool ProcessHandle::ended() const {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    // A zero timeout never blocks. A pidfd reports readable once its process has ended.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

std::vector<pid_t> wait_until_ended(std::span<const ProcessHandle> processes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<const ProcessHandle*> running;
    for (const ProcessHandle& process : processes)
        running.push_back(&process);
    for (;;) {
        // Ended handles are dropped before each deadline check, so a process that ends during the
        // last poll still counts as ended. The pointers point into `processes`.
        std::erase_if(running, [](const ProcessHandle* process) { return process->ended(); });
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (running.empty() || left.count() <= 0)
            break;
        // A pidfd becomes readable when its process ends: sleep until one of them does, or the time is up.
        std::vector<pollfd> entries;
        for (const ProcessHandle* process : running)
            entries.push_back({process->pidfd(), POLLIN, 0});
        (void)::poll(entries.data(), entries.size(), static_cast<int>(left.count()));
    }
    std::vector<pid_t> remaining;
    for (const ProcessHandle* process : running)
        remaining.push_back(process->pid());
    return remaining;
}
