#pragma once

#include "platform/failure.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// A child process of the panel: its pid plus a pidfd where the kernel offers one.
// Destroying the handle only releases it: the process is neither signalled nor waited for.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        return *this;
    }

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // Non-blocking: nothing while the process runs; its wait status once it has ended (it is then reaped).
    // The failed wait ("waitid" or "waitpid" on "pid N") when the system cannot tell.
    std::expected<std::optional<int>, Failure> try_wait();
    // Blocks until the process has ended and reaps it; returns its wait status.
    std::expected<int, Failure> wait();
    // SIGKILL through the pidfd, else by pid.
    std::expected<void, Failure> kill();

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// Where a standard stream of the child goes.
struct StreamTarget {
    enum Kind { Inherit, Null, Descriptor } kind = Inherit;
    int fd = -1;
    static StreamTarget inherit() { return {}; }
    static StreamTarget null() { return {Null, -1}; }
    static StreamTarget descriptor(int fd) { return {Descriptor, fd}; }
};

struct SpawnRequest {
    std::string program; // a name without "/" is looked up in PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_directory;
    StreamTarget stdin_target, stdout_target, stderr_target;
    // Variables added to (or replacing those of) the panel's own environment.
    std::vector<std::pair<std::string, std::string>> extra_environment;
    // Signals the panel's libraries ignore or block are restored to their defaults in the child.
    bool reset_signals = true;
    // The child starts a session of its own (setsid): it leaves the terminal and its hang-up signal behind.
    bool new_session = false;
};

// Starts the child without waiting for it. The failure is the start's ("posix_spawnp" on the program, exec errors
// included).
std::expected<ChildProcess, Failure> spawn_process(const SpawnRequest& request);

// Runs the program with the panel's standard streams and waits for it; returns the wait status. With a time limit,
// a program still running at the limit is killed and reaped, and the failure is the "wait" on the program with
// ETIMEDOUT.
std::expected<int, Failure> run_command(const std::string& program, const std::vector<std::string>& args,
                                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

struct CapturedCommand {
    int wait_status = 0;
    std::string output; // standard output; standard error is discarded
};

// Runs the program with stdin on /dev/null, captures standard output, discards standard error, waits.
// With a time limit, as run_command: killed at the limit, and the failure is ETIMEDOUT.
std::expected<CapturedCommand, Failure>
run_command_capture(const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
