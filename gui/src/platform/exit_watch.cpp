/*
 * Runs a thread that polls a duplicated pidfd alongside an eventfd. The pidfd turning readable
 * calls on_exit. The destructor writes to the eventfd, which ends the thread without calling
 * on_exit, and then joins it. exit_reason_text turns a wait status into French text.
 */
#include "platform/exit_watch.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

ExitWatch::ExitWatch(int pidfd, std::function<void()> on_exit) {
    if (pidfd < 0)
        return;
    // Both descriptors are close-on-exec, so spawned programs do not inherit them. If either
    // cannot be made, no thread starts and watching() reports false.
    pidfd_.reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    cancel_fd_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!pidfd_ || !cancel_fd_)
        return;
    try {
        // The thread uses the raw descriptors; the destructor joins it before the members close
        // them.
        thread_ = std::thread([pidfd = pidfd_.get(), cancel = cancel_fd_.get(), on_exit = std::move(on_exit)] {
            pollfd fds[2] = {{pidfd, POLLIN, 0}, {cancel, POLLIN, 0}};
            for (;;) {
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR)
                    continue;
                // A cancel request or a poll failure ends the thread without calling on_exit.
                if (ready < 0 || (fds[1].revents & POLLIN))
                    return;
                if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (on_exit)
                        on_exit();
                    return;
                }
            }
        });
    } catch (const std::system_error&) {
        // no thread: the owner's next look at the process finds the end
    }
}

ExitWatch::~ExitWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(cancel_fd_.get(), &one, sizeof one);
        thread_.join();
    }
}

std::string exit_reason_text(int wait_status) {
    if (WIFEXITED(wait_status))
        return "terminé avec le code " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* name = ::sigdescr_np(sig); // the English description, whatever the locale
        return "tué par le signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
    }
    return "terminé (état " + std::to_string(wait_status) + ")";
}
