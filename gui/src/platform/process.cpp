/*
 * Starts child programs with posix_spawnp and waits for them, using a pidfd for waiting and
 * signalling when the kernel gives one and the bare pid otherwise. spawn_process builds file
 * actions (stream redirections, closing every descriptor from 3 up, an optional working directory)
 * and spawn attributes (signal mask and defaults, new session), then assembles argv and the
 * environment, spawns, and opens a pidfd on the new pid. ChildProcess::try_wait, wait and kill
 * each take the pidfd path when one is held and the pid path otherwise. wait_bounded loops
 * try_wait with a poll on the pidfd, or a short sleep, until a deadline, and kills and reaps the
 * child once it passes. run_command and run_command_capture are built on it; run_command_capture
 * first reads the child's standard output through a pipe.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int open_pidfd(pid_t pid) {
    // Flags 0. On failure this returns -1 with errno set, which spawn_process takes to mean that
    // the pid is used instead.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int send_signal_through_pidfd(int pidfd, int sig) {
    // The siginfo is null and the flags are 0, so sig is sent as kill would send it, but only to
    // the process the pidfd refers to.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
} // namespace

namespace {

// The wait status waitpid would give, from what waitid reports.
int wait_status_from(const siginfo_t& info) {
    // Builds the layout that WIFEXITED/WEXITSTATUS and WIFSIGNALED/WTERMSIG decode. Exit code 3
    // gives 0x300, and a kill by signal 9 gives 9. The core-dump bit (0x80) is never set here.
    if (info.si_code == CLD_EXITED)
        return (info.si_status & 0xff) << 8;
    return info.si_status & 0x7f; // killed or dumped: the signal number
}

// RAII wrapper, so the file actions are destroyed on every return path of spawn_process, the early
// failures included.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Built in place: GCC 12 wrongly reports the error member as maybe-uninitialized when an optional is converted.
std::expected<std::optional<int>, Failure> still_running() {
    return std::expected<std::optional<int>, Failure>(std::in_place);
}
std::expected<std::optional<int>, Failure> exited(int status) {
    return std::expected<std::optional<int>, Failure>(std::in_place, status);
}

Failure process_failure(std::string_view call, int error, pid_t pid) {
    return {call, error, "pid " + std::to_string(pid)};
}

} // namespace

// With a pidfd, waitid(P_PIDFD) reaps exactly this child. Without one, waitpid returns 0 while the
// child runs and its pid once it has ended.
std::expected<std::optional<int>, Failure> ChildProcess::try_wait() {
    if (pidfd_) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
            return std::unexpected(process_failure("waitid", errno, pid_));
        // si_pid is still zero only because info was value-initialised: with WNOHANG and no child
        // ended, waitid fills nothing in.
        if (info.si_pid == 0)
            return still_running();
        return exited(wait_status_from(info));
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0)
        return std::unexpected(process_failure("waitpid", errno, pid_));
    if (r == 0)
        return still_running();
    return exited(status);
}

// Retries only on EINTR. Any other failure, such as ECHILD for a child already reaped, is
// returned. errno is read right after the call that failed, on either branch.
std::expected<int, Failure> ChildProcess::wait() {
    for (;;) {
        if (pidfd_) {
            siginfo_t info{};
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0)
                return wait_status_from(info);
        } else {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_)
                return status;
        }
        if (errno != EINTR)
            return std::unexpected(process_failure(pidfd_ ? "waitid" : "waitpid", errno, pid_));
    }
}

std::expected<void, Failure> ChildProcess::kill() {
    // The process is not reaped here, so a wait or try_wait must follow to collect it.
    const int r = pidfd_ ? send_signal_through_pidfd(pidfd_.get(), SIGKILL) : ::kill(pid_, SIGKILL);
    if (r != 0)
        return std::unexpected(process_failure(pidfd_ ? "pidfd_send_signal" : "kill", errno, pid_));
    return {};
}

std::expected<ChildProcess, Failure> spawn_process(const SpawnRequest& request) {
    FileActions actions;
    // Opened lazily and at most once, so every stream sent to Null shares one descriptor. It is
    // closed after the spawn, since the child holds its own dup2 copies.
    UniqueFd null_fd;
    auto target_fd = [&](const StreamTarget& target) -> int {
        if (target.kind == StreamTarget::Descriptor)
            return target.fd;
        if (target.kind == StreamTarget::Null) {
            if (!null_fd)
                null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            return null_fd.get();
        }
        return -1;
    };
    // The index is the descriptor number the stream gets in the child (0 stdin, 1 stdout, 2
    // stderr), which is the dup2 target below.
    const StreamTarget* targets[3] = {&request.stdin_target, &request.stdout_target, &request.stderr_target};
    for (int stream = 0; stream < 3; ++stream) {
        // Inherit streams get no action, so target_fd is only reached for Null and Descriptor.
        if (targets[stream]->kind == StreamTarget::Inherit)
            continue;
        const int fd = target_fd(*targets[stream]);
        if (fd < 0)
            return std::unexpected(Failure{"open", errno, "/dev/null"});
        posix_spawn_file_actions_adddup2(actions.get(), fd, stream);
    }
    // Nothing of the panel's own (sockets, pipes, the display connection) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    // The chdir action runs in the child after the dup2 actions. A relative working directory is
    // therefore resolved against the panel's own current directory.
    if (request.working_directory)
        posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory->c_str());

    // Signals the panel's libraries ignore or block must not stay so in the child.
    SpawnAttributes attributes;
    // `none` is an empty mask, so the child starts with nothing blocked. `defaults` lists the
    // signals reset to their default action.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    short flags = 0;
    // Without reset_signals, the mask and defaults filled in above are stored but never applied,
    // because no flag selects them.
    if (request.reset_signals)
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(attributes.get(), flags);

    // argv[0] is the program string as given. The pointers borrow the request's strings, which
    // outlive the posix_spawnp call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& arg : request.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // environment_storage owns the "NAME=value" strings and envp points into them. Every string is
    // pushed before any pointer is taken, so no reallocation moves them afterwards.
    std::vector<std::string> environment_storage;
    std::vector<char*> envp;
    char** environment = environ;
    if (!request.extra_environment.empty()) {
        // Drops each inherited entry whose name is one of the extra names, then appends the
        // extras. With the extra LANG=C, "LANG=fr_FR.UTF-8" is dropped but "LANGUAGE=fr" stays,
        // because the character right after the name must be '='.
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            bool replaced = false;
            for (const auto& [name, value] : request.extra_environment)
                if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
                    replaced = true;
            if (!replaced)
                envp.push_back(*entry);
        }
        for (const auto& [name, value] : request.extra_environment)
            environment_storage.push_back(name + "=" + value);
        for (auto& entry : environment_storage)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(), environment);
    // Runs on success and failure alike, before either return.
    null_fd.close();
    // posix_spawnp returns the error number itself and does not set errno.
    if (error != 0)
        return std::unexpected(Failure{"posix_spawnp", error, request.program});
    const int pidfd = open_pidfd(pid); // -1 on kernels without pidfds: the pid is used then
    if (pidfd >= 0)
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return ChildProcess(pid, pidfd);
}

namespace {

// Waits for the child to end within the limit (no limit: for as long as it takes). At the limit it is killed and
// reaped, and the failure is ETIMEDOUT.
std::expected<int, Failure> wait_bounded(ChildProcess& child, std::optional<std::chrono::milliseconds> time_limit) {
    // Without a limit this is a plain blocking wait, with no polling.
    if (!time_limit)
        return child.wait();
    const auto deadline = std::chrono::steady_clock::now() + *time_limit;
    for (;;) {
        auto state = child.try_wait();
        if (!state)
            return std::unexpected(state.error());
        if (*state)
            return **state;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            (void)child.kill();
            (void)child.wait();
            return std::unexpected(process_failure("wait", ETIMEDOUT, child.pid()));
        }
        if (child.pidfd() >= 0) {
            // The pidfd turns readable when the child ends. The poll is capped at 1000 ms and its
            // result is ignored, because try_wait at the top of the loop decides.
            pollfd ready{child.pidfd(), POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            ::usleep(10'000); // no pidfd on this kernel: look again shortly
        }
    }
}

} // namespace

std::expected<int, Failure> run_command(const std::string& program, const std::vector<std::string>& args,
                                        std::optional<std::chrono::milliseconds> time_limit) {
    // All three streams are inherited and every other request field keeps its default.
    auto child = spawn_process({.program = program, .args = args});
    if (!child)
        return std::unexpected(child.error());
    return wait_bounded(*child, time_limit);
}

std::expected<CapturedCommand, Failure> run_command_capture(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::optional<std::chrono::milliseconds> time_limit) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of other programs. The child still gets the write end, as its
    // stdout, through dup2.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(Failure{"pipe2", errno, program});
    UniqueFd output(pipe_fds[0]);
    UniqueFd output_end(pipe_fds[1]);
    auto child = spawn_process({.program = program,
                                .args = args,
                                .stdin_target = StreamTarget::null(),
                                .stdout_target = StreamTarget::descriptor(output_end.get()),
                                .stderr_target = StreamTarget::null()});
    output_end.close(); // the child has its copy: the read below ends when the child's ends
    if (!child)
        return std::unexpected(child.error());
    CapturedCommand result;
    char buffer[4096];
    // Without a limit the deadline is not looked at.
    const bool bounded = time_limit.has_value();
    // With no limit the deadline is simply now, and it is never checked.
    const auto deadline = std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        if (bounded) {
            // The output is read only until the limit: a program that keeps the pipe open is not waited for.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd ready{output.get(), POLLIN, 0};
            // A poll result of 0 means the limit passed with no data arriving.
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) == 0)
                break;
        }
        const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        // n == 0 is end of file: every copy of the write end is closed. Read errors other than
        // EINTR also end the loop.
        if (n > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    // Once the read end is closed, a further write by the child fails with EPIPE or raises SIGPIPE
    // instead of blocking on a full pipe.
    output.close();
    // The time left, clamped at zero, bounds the wait. With a 2000 ms limit and 1500 ms spent
    // reading, the child gets 500 ms. At zero, wait_bounded checks once and kills a child that is
    // still running.
    std::optional<std::chrono::milliseconds> left;
    if (bounded)
        left = std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    auto status = wait_bounded(*child, left);
    if (!status)
        return std::unexpected(status.error());
    result.wait_status = *status;
    return result;
}
