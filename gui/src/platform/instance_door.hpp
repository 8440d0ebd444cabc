#pragma once

#include "platform/unique_fd.hpp"

// One panel per session and per user, without the bus: an exclusive flock on a regular file in the user's own runtime
// folder, and beside it a unix socket (the "door") on which a later launch asks the running panel to come to the
// front. When the runtime folder cannot be trusted (unset, not the user's, writable by others) or the lock file is
// not a regular file of the user's, an abstract unix socket named after the user id is both the lock and the door.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Why `dir` cannot hold the panel's lock: not an absolute path, missing, not a folder, not the user's, or writable
// by others. Nothing when it can.
std::optional<std::string> runtime_dir_problem(const std::filesystem::path& dir);

// The abstract socket's name for this user: "vexora-panel-<uid>".
std::string abstract_door_name();

// What claiming the lock found.
struct DoorClaim {
    enum State {
        Mine,  // this process holds the lock and listens on the door
        Taken, // a panel of this user holds it: `knock` asks it to come to the front
        None,  // no lock could be taken (nor seen held by the user): the panel runs, `note` says why
    } state = None;
    UniqueFd lock_fd;   // Mine in the runtime folder: the flock's descriptor
    UniqueFd listen_fd; // Mine: the door's listening socket
    std::string door;   // the door's address: a path, or "@name" for an abstract socket
    std::string note;   // what could not be used (lock file, folder, abstract name), also when the abstract socket
                        // stood in for the lock
    // Destroying the claim closes the descriptors: the lock and the door go with them.
};

// Takes the lock `runtime_dir`/vexora-panel.lock (the door: `runtime_dir`/vexora-panel.door), or, when the folder
// or the file cannot be trusted, the abstract socket `abstract_name`.
DoorClaim claim_door(const std::filesystem::path& runtime_dir, const std::string& abstract_name);

// Asks the panel behind `door` to come to the front, handing it `token` (an activation token, or empty). True when
// a process of this user answered as a panel does within `timeout_ms`; `error` says otherwise why not.
bool knock(const std::string& door, const std::string& token, int timeout_ms, std::string* error = nullptr);

// Answers knocks on a door this process listens on: one thread, which calls `on_knock` with the token of each knock
// from a process of this user (others are hung up on).
class DoorKeeper {
public:
    DoorKeeper(int listen_fd, std::function<void(std::string)> on_knock);
    ~DoorKeeper();
    DoorKeeper(const DoorKeeper&) = delete;
    DoorKeeper& operator=(const DoorKeeper&) = delete;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};
