#pragma once

#include "platform/unique_fd.hpp"
#include <functional>
#include <string>
#include <thread>

// Calls `on_exit` once, from a thread of its own, when the process behind the pidfd ends (its pidfd becomes
// readable). The process is not reaped here: its owner does that with its own handle. Destroying the watch
// stops the thread and waits for it.
class ExitWatch {
public:
    ExitWatch(int pidfd, std::function<void()> on_exit);
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // False when the watch could not be set up (no pidfd, no thread): the owner then finds the end on its own.
    bool watching() const { return thread_.joinable(); }

private:
    UniqueFd pidfd_; // a duplicate: the owner may close its own while the thread polls this one
    UniqueFd cancel_fd_;
    std::thread thread_;
};

// How a run ended, from its wait status: "terminé avec le code 3", "tué par le signal 9 (Killed)".
std::string exit_reason_text(int wait_status);
