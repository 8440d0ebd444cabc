#pragma once

#include "platform/failure.hpp"
#include "platform/unique_fd.hpp"

// One panel per session and per user, without the bus: an exclusive flock on a regular file in the user's own runtime
// folder, and beside it a unix socket (the "door") on which a later launch asks the running panel to come to the
// front. When the runtime folder cannot be trusted (unset, not the user's, writable by others) or the lock file is
// not a regular file of the user's, an abstract unix socket named after the user id is both the lock and the door.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

// Why the runtime folder, or the lock file in it, cannot hold the panel's lock.
struct LockProblem {
    enum class Kind : std::uint8_t {
        Unset,        // XDG_RUNTIME_DIR is not set
        Relative,     // `path` is not an absolute path
        NotFolder,    // `path` is no folder
        OtherOwner,   // `path` belongs to the account `owner`
        OpenToOthers, // `path` is writable by other accounts
        Folder,       // `failure` on the folder: lstat, or access for writing
        LockFile,     // `failure` on the lock file: open (ELOOP: a symbolic link; EISDIR: a folder) or flock
        NotOwnFile,   // the lock file is not a regular file of the user's
    } kind = Kind::Unset;
    std::string path; // the folder, or the lock file
    Failure failure;  // Folder, LockFile
    uid_t owner = 0;  // OtherOwner
};

// "/run/user/1000 est modifiable par d'autres comptes", "XDG_RUNTIME_DIR n'est pas défini".
std::string lock_problem_text(const LockProblem& problem);

// Why `dir` cannot hold the panel's lock: not an absolute path, missing, not a folder, not the user's, or writable
// by others. Nothing when it can.
std::optional<LockProblem> runtime_dir_problem(const std::filesystem::path& dir);

// The abstract socket's name for this user: "vexora-panel-<uid>".
std::string abstract_door_name();

// What claiming the lock found.
struct DoorClaim {
    enum State {
        Mine,  // this process holds the lock and listens on the door
        Taken, // a panel of this user holds it: `knock` asks it to come to the front
        None,  // no lock could be taken (nor seen held by the user): the panel runs, door_claim_note says why
    } state = None;
    UniqueFd lock_fd;   // Mine in the runtime folder: the flock's descriptor
    UniqueFd listen_fd; // Mine: the door's listening socket
    std::string door;   // the door's address: a path, or "@name" for an abstract socket
    // Why the lock is not in the runtime folder: the abstract socket was tried in its place.
    std::optional<LockProblem> lock_problem;
    // Why the door could not be listened on ("socket", "bind" or "listen" on the door): Mine in the runtime folder
    // without a door, or None. A bind's EADDRINUSE is an abstract socket held by another account (`door_holder`, when
    // it could be asked) or by something that does not say.
    std::optional<Failure> door_failure;
    std::optional<uid_t> door_holder;
    // Destroying the claim closes the descriptors: the lock and the door go with them.
};

// What could not be used (lock file, folder, abstract name), also when the abstract socket stood in for the lock;
// empty when nothing is worth a word.
std::string door_claim_note(const DoorClaim& claim);

// Takes the lock `runtime_dir`/vexora-panel.lock (the door: `runtime_dir`/vexora-panel.door), or, when the folder
// or the file cannot be trusted, the abstract socket `abstract_name`.
DoorClaim claim_door(const std::filesystem::path& runtime_dir, const std::string& abstract_name);

// Why a knock on a door got no answer from a panel.
struct KnockFailure {
    enum class Kind : std::uint8_t {
        BadAddress,   // `door` fits no socket address
        Socket,       // `failure`: no socket
        Connect,      // `failure`: nobody listens on `door`, or it cannot be reached
        OtherAccount, // the process on `door` is another account's
        Send,         // `failure`: the request could not be sent
        NoAnswer,     // no answer within the time given
        Closed,       // the connection ended without an answer
        Unexpected,   // the answer is not a panel's
    } kind = Kind::NoAnswer;
    std::string door;
    Failure failure; // Socket, Connect, Send
};

// "pas de réponse", "/run/user/1000/vexora-panel.door : Connexion refusée (os error 111)".
std::string knock_failure_text(const KnockFailure& failure);

// Asks the panel behind `door` to come to the front, handing it `token` (an activation token, or empty). Succeeds
// when a process of this user answered as a panel does within `timeout_ms`.
std::expected<void, KnockFailure> knock(const std::string& door, const std::string& token, int timeout_ms);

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
