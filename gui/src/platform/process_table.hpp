#pragma once

#include "platform/failure.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

// What /proc tells of the processes of the system, and handles on processes that are not the panel's children.

// A file's identity: the same device and inode is the same file, whatever path leads to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of the file at `path`, symbolic links followed; nothing when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// The processes whose real user is the panel's own, without the panel itself and its ancestors. The failed
// "opendir" of /proc when it cannot be read.
std::expected<std::vector<pid_t>, Failure> own_user_processes();

// The identity of the program file the process runs (its /proc/PID/exe); nothing for a process that is gone, a
// zombie, a kernel thread or one that cannot be looked at.
std::optional<FileId> executable_id(pid_t pid);

// Where /proc/PID/exe points, as the kernel shows it ("/opt/d/driver (deleted)" once the file is removed or
// replaced); empty when it cannot be read.
std::string executable_link(pid_t pid);

// The process's arguments, argv[0] first; empty when they cannot be read.
std::vector<std::string> command_line(pid_t pid);

// The process's parent (its PPid in /proc/PID/status); 0 when it is gone.
pid_t parent_of(pid_t pid);

// The process's working directory as a path that can be opened from here (/proc/PID/cwd).
std::filesystem::path working_directory_of(pid_t pid);

// A process held by a pidfd: signals reach exactly the process it was opened on, even once its id is reused.
class ProcessHandle {
public:
    // The handle, or the failed "pidfd_open" (ESRCH when the process is gone).
    static std::expected<ProcessHandle, Failure> open(pid_t pid);

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    std::expected<void, Failure> signal(int sig) const;
    // True once the process has ended (a zombie has ended).
    bool ended() const;

private:
    ProcessHandle(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// Waits until every process has ended or the time is up; gives the ids of those still running, in their order.
std::vector<pid_t> wait_until_ended(std::span<const ProcessHandle> processes, std::chrono::milliseconds limit);
