/*
 * Keeps one panel per user. claim_door checks the runtime folder with runtime_dir_problem, then
 * takes an exclusive non-blocking flock on a lock file there and listens on a unix socket beside
 * it; when the folder or the file fails a check, an abstract socket serves as both lock and door.
 * A later launch that finds the claim Taken calls knock, which connects, checks the peer's uid,
 * sends the request line with its token and waits for the fixed answer. In the running panel,
 * DoorKeeper's thread polls the listening socket and an eventfd and hands each valid token to
 * on_knock until the destructor signals the eventfd and joins. The *_text functions and
 * door_claim_note turn each outcome into a French message.
 */
#include "platform/instance_door.hpp"
#include "platform/fd_wait.hpp"

#include "platform/system_text.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kLockName = "vexora-panel.lock";
constexpr const char* kDoorName = "vexora-panel.door";
// knock writes this prefix, then the token with line feeds and NULs dropped, then '\n';
// answer_knock accepts only a line that starts with it.
constexpr std::string_view kRequest = "activate\t";
// knock reads at least this many bytes before comparing, so a shorter or different reply counts as
// no panel.
constexpr std::string_view kAnswer = "vexora-panel ok\n";

// A socket address for a path, or for an abstract name written "@name"; nothing when it does not fit.
std::optional<std::pair<sockaddr_un, socklen_t>> address_of(const std::string& door) {
    // Zero-filled, so the first sun_path byte of an abstract name is already the NUL that marks it
    // abstract, and a path is NUL-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = door.starts_with('@');
    const std::string_view name = abstract ? std::string_view(door).substr(1) : std::string_view(door);
    // The +1 leaves room for the abstract name's leading NUL or a path's terminating NUL; with
    // Linux's 108-byte sun_path, names of up to 107 bytes fit.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    // The length covers the name plus that one byte: for "@abc" it is offsetof + 4, so the
    // abstract name is exactly NUL,a,b,c with no trailing padding, which matters because abstract
    // names compare over the given length.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return std::pair{address, length};
}

// The uid of the process at the other end of a connected unix socket, as the kernel recorded it;
// nothing when the query fails.
std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

// A socket listening on the door; the failed call ("socket", "bind", "listen") on the door otherwise.
std::expected<UniqueFd, Failure> listening_socket(const std::string& door) {
    const auto address = address_of(door);
    // An address that does not fit is reported as a bind failure with ENAMETOOLONG, so callers see
    // one kind of failure.
    if (!address)
        return std::unexpected(Failure{"bind", ENAMETOOLONG, door});
    // Non-blocking, so accept4 in DoorKeeper's loop returns instead of waiting when nothing is
    // pending.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return std::unexpected(Failure{"socket", errno, door});
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0)
        return std::unexpected(Failure{"bind", errno, door});
    if (::listen(socket.get(), 8) != 0)
        return std::unexpected(Failure{"listen", errno, door});
    return socket;
}

} // namespace

// LockFile with ELOOP or EISDIR gets its own sentence; other LockFile errors and Folder fall
// through to the path followed by failure_text.
std::string lock_problem_text(const LockProblem& problem) {
    const std::string& path = problem.path;
    switch (problem.kind) {
    case LockProblem::Kind::Unset:
        return "XDG_RUNTIME_DIR n'est pas défini";
    case LockProblem::Kind::Relative:
        return "XDG_RUNTIME_DIR (" + path + ") n'est pas un chemin absolu";
    case LockProblem::Kind::NotFolder:
        return path + " n'est pas un dossier";
    case LockProblem::Kind::OtherOwner:
        return path + " appartient à un autre compte (uid " + std::to_string(problem.owner) + ")";
    case LockProblem::Kind::OpenToOthers:
        return path + " est modifiable par d'autres comptes";
    case LockProblem::Kind::LockFile:
        if (problem.failure.is(ELOOP))
            return path + " est un lien symbolique";
        if (problem.failure.is(EISDIR))
            return path + " est un dossier";
        break;
    case LockProblem::Kind::NotOwnFile:
        return path + " n'est pas un fichier ordinaire du compte";
    case LockProblem::Kind::Folder:
        break;
    }
    return path + " : " + failure_text(problem.failure);
}

// Checks run in this order and the first that fails is reported: empty, relative, lstat, not a
// folder, owner other than the effective uid, group or other write bits, then access for writing.
std::optional<LockProblem> runtime_dir_problem(const std::filesystem::path& dir) {
    using Kind = LockProblem::Kind;
    if (dir.empty())
        return LockProblem{.kind = Kind::Unset};
    const std::string path = dir.string();
    if (!dir.is_absolute())
        return LockProblem{.kind = Kind::Relative, .path = path};
    struct stat info {};
    // lstat, so a symbolic link in place of the folder is reported as NotFolder instead of being
    // followed.
    if (::lstat(dir.c_str(), &info) != 0)
        return LockProblem{.kind = Kind::Folder, .path = path, .failure = {"lstat", errno, path}};
    if (!S_ISDIR(info.st_mode))
        return LockProblem{.kind = Kind::NotFolder, .path = path};
    if (info.st_uid != ::geteuid())
        return LockProblem{.kind = Kind::OtherOwner, .path = path, .owner = info.st_uid};
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return LockProblem{.kind = Kind::OpenToOthers, .path = path};
    // access checks with the real uid, so it can fail even for a folder the effective user owns.
    if (::access(dir.c_str(), W_OK) != 0)
        return LockProblem{.kind = Kind::Folder, .path = path, .failure = {"access", errno, path}};
    return std::nullopt;
}

// Carries the effective uid so each user's abstract socket has its own name: uid 1000 gives the
// prefix followed by "1000".
std::string abstract_door_name() {
    return "vexora-panel-" + std::to_string(::geteuid());
}

namespace {

// The lock file in a trusted folder; why it cannot serve otherwise.
std::expected<DoorClaim, LockProblem> claim_in_folder(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kLockName;
    const auto problem = [&](LockProblem::Kind kind, Failure failure) {
        return std::unexpected(LockProblem{.kind = kind, .path = path.string(), .failure = std::move(failure)});
    };
    // O_NONBLOCK: a FIFO put in its place must not hold the launch up.
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, which lock_problem_text names as
    // such.
    if (!lock)
        return problem(LockProblem::Kind::LockFile, {"open", errno, path.string()});
    struct stat info {};
    // Checked on the opened descriptor, so the file inspected is the one locked: a FIFO, a device
    // or a file of another uid is refused.
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return problem(LockProblem::Kind::NotOwnFile, {});
    DoorClaim claim;
    // Set before flock, so a Taken claim still carries the address that knock needs.
    claim.door = (dir / kDoorName).string();
    // Non-blocking: a lock held elsewhere fails at once with EWOULDBLOCK, meaning another panel of
    // this user holds the file; any other error makes claim_door fall back to the abstract socket.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK)
            return problem(LockProblem::Kind::LockFile, {"flock", error, path.string()});
        claim.state = DoorClaim::Taken;
        return claim;
    }
    claim.state = DoorClaim::Mine;
    // The flock lasts as long as the claim keeps lock_fd open.
    claim.lock_fd = std::move(lock);
    // Whoever made the door before is gone (the lock was free): a new one replaces it.
    ::unlink(claim.door.c_str());
    // A door that cannot be listened on still leaves the claim Mine: the lock alone keeps one
    // panel, only activation is lost, and door_failure says why.
    if (auto listening = listening_socket(claim.door))
        claim.listen_fd = std::move(*listening);
    else
        claim.door_failure = std::move(listening.error());
    return claim;
}

// The abstract name is the lock: a successful bind means nobody holds it, and EADDRINUSE means
// somebody does.
DoorClaim claim_abstract(const std::string& name, LockProblem problem) {
    DoorClaim claim;
    claim.door = "@" + name;
    claim.lock_problem = std::move(problem);
    auto listening = listening_socket(claim.door);
    if (listening) {
        claim.state = DoorClaim::Mine;
        claim.listen_fd = std::move(*listening);
        return claim;
    }
    // Any other failure leaves the state None, with that failure recorded.
    if (!listening.error().is(EADDRINUSE)) {
        claim.door_failure = std::move(listening.error());
        return claim;
    }
    // Held: by this user's panel, or by something of another account, which is no reason to leave.
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = address_of(claim.door);
    std::optional<uid_t> holder;
    // The probe connects and asks the listener's uid; a failed connect or query leaves holder
    // empty, which the note reports as an unknown holder.
    if (probe && address &&
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0)
        holder = peer_uid(probe.get());
    // Only a listener with this same effective uid counts as Taken; any other leaves the state
    // None, so this panel still runs.
    if (holder && *holder == ::geteuid()) {
        claim.state = DoorClaim::Taken;
        return claim;
    }
    claim.door_failure = std::move(listening.error());
    claim.door_holder = holder;
    return claim;
}

} // namespace

// Falls back to the abstract socket both when the folder fails its checks and when claim_in_folder
// refuses the lock file; the problem is kept in lock_problem for door_claim_note.
DoorClaim claim_door(const std::filesystem::path& runtime_dir, const std::string& abstract_name) {
    std::optional<LockProblem> problem = runtime_dir_problem(runtime_dir);
    if (!problem) {
        auto claim = claim_in_folder(runtime_dir);
        if (claim)
            return std::move(*claim);
        problem = std::move(claim.error());
    }
    return claim_abstract(abstract_name, std::move(*problem));
}

std::string door_claim_note(const DoorClaim& claim) {
    // Without lock_problem the folder's lock was used, and only a door that failed is worth a
    // note.
    if (!claim.lock_problem) {
        if (!claim.door_failure)
            return {};
        return "la porte " + claim.door + " ne peut pas être ouverte (" + failure_text(*claim.door_failure) +
               ") : une autre fenêtre ne pourra pas demander celle-ci";
    }
    // Taken through the abstract socket needs no note: a panel of this user holds it.
    if (claim.state == DoorClaim::Taken)
        return {};
    // Drops the leading "@" so the note shows the bare abstract name.
    const std::string name = claim.door.substr(1);
    std::string note = lock_problem_text(*claim.lock_problem) + " : le verrou est la socket abstraite " + name;
    if (!claim.door_failure)
        return note;
    if (!claim.door_failure->is(EADDRINUSE))
        return note + " ; socket abstraite " + name + " : " + failure_text(*claim.door_failure);
    return note + " ; la socket abstraite " + name + " est tenue par " +
           (claim.door_holder ? "un autre compte (uid " + std::to_string(*claim.door_holder) + ")"
                              : std::string("un inconnu"));
}

// Socket and Send have no sentence of their own and show only the failure text.
std::string knock_failure_text(const KnockFailure& failure) {
    switch (failure.kind) {
    case KnockFailure::Kind::BadAddress:
        return "adresse " + failure.door + " invalide";
    case KnockFailure::Kind::Connect:
        return failure.door + " : " + failure_text(failure.failure);
    case KnockFailure::Kind::OtherAccount:
        return failure.door + " est tenue par un autre compte";
    case KnockFailure::Kind::NoAnswer:
        return "pas de réponse";
    case KnockFailure::Kind::Closed:
        return "la connexion a été fermée sans réponse";
    case KnockFailure::Kind::Unexpected:
        return "réponse inattendue";
    case KnockFailure::Kind::Socket:
    case KnockFailure::Kind::Send:
        break;
    }
    return failure_text(failure.failure);
}

std::expected<void, KnockFailure> knock(const std::string& door, const std::string& token, int timeout_ms) {
    const auto fail = [&](KnockFailure::Kind kind, Failure failure = {}) {
        return std::unexpected(KnockFailure{.kind = kind, .door = door, .failure = std::move(failure)});
    };
    // One deadline, taken before connecting, is shared by every wait for the answer, so timeout_ms
    // bounds all those waits together rather than each recv.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto address = address_of(door);
    if (!address)
        return fail(KnockFailure::Kind::BadAddress);
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return fail(KnockFailure::Kind::Socket, {"socket", errno, door});
    const int fd = socket.get();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0)
        return fail(KnockFailure::Kind::Connect, {"connect", errno, door});
    // Checked before sending, so the token is never written to another account's socket; a failed
    // query yields nothing, which compares unequal and is refused too.
    if (peer_uid(fd) != ::geteuid())
        return fail(KnockFailure::Kind::OtherAccount);
    std::string request(kRequest);
    // Line feeds and NULs are dropped so the token cannot end the request line early: "a\nb" goes
    // out as "activate\tab\n".
    for (const char c : token)
        if (c != '\n' && c != '\0')
            request += c;
    request += '\n';
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a short send also
    // counts as a failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return fail(KnockFailure::Kind::Send, {"send", errno, door});
    std::string answer;
    char buffer[64];
    // Reads until at least as many bytes as the answer have arrived; anything extra after the
    // answer still passes starts_with.
    while (answer.size() < kAnswer.size()) {
        if (!wait_for(fd, POLLIN, deadline))
            return fail(KnockFailure::Kind::NoAnswer);
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return fail(KnockFailure::Kind::Closed);
        answer.append(buffer, static_cast<size_t>(got));
    }
    if (!answer.starts_with(kAnswer))
        return fail(KnockFailure::Kind::Unexpected);
    return {};
}

// Owned through shared_; the thread gets a raw pointer to it, which stays valid because the
// destructor joins the thread before shared_ is released.
struct DoorKeeper::Shared {
    int listen_fd = -1;
    UniqueFd stop_fd;
    std::function<void(std::string)> on_knock;
    std::thread thread;
};

namespace {

// One knock: a line "activate\t<token>" from a process of this user within 1 s, answered with kAnswer.
void answer_knock(int fd, const std::function<void(std::string)>& on_knock) {
    // Another account's connection gets no answer; the caller's UniqueFd closes it.
    if (peer_uid(fd) != ::geteuid())
        return;
    // One second for the whole line, so a silent client holds the keeper thread at most that long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string line;
    char buffer[256];
    // Stops at the first line feed or once 4096 bytes have come; a line with no line feed by then
    // is dropped by the check below.
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
        if (!wait_for(fd, POLLIN, deadline))
            return;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        line.append(buffer, static_cast<size_t>(got));
    }
    if (!line.starts_with(kRequest) || line.find('\n') == std::string::npos)
        return;
    // Anything after the first line feed is discarded.
    line.resize(line.find('\n'));
    (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    on_knock(line.substr(kRequest.size()));
}

} // namespace

// listen_fd is stored as a plain int and never closed here; the descriptor stays with whoever owns
// it, such as DoorClaim's listen_fd.
DoorKeeper::DoorKeeper(int listen_fd, std::function<void(std::string)> on_knock) : shared_(std::make_shared<Shared>()) {
    shared_->listen_fd = listen_fd;
    shared_->on_knock = std::move(on_knock);
    shared_->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a listening socket or an eventfd no thread starts, and the destructor has nothing to
    // join.
    if (listen_fd < 0 || !shared_->stop_fd)
        return;
    try {
        shared_->thread = std::thread([shared = shared_.get()] {
            for (;;) {
                // Waits with no timeout on both the door and the eventfd; only the destructor
                // writes to the eventfd.
                pollfd fds[2] = {{shared->listen_fd, POLLIN, 0}, {shared->stop_fd.get(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                // Any event on the eventfd, even alongside a pending knock, ends the thread.
                if (fds[1].revents)
                    return;
                // Knocks are answered one at a time on this thread.
                const UniqueFd client(::accept4(shared->listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (client)
                    answer_knock(client.get(), shared->on_knock);
            }
        });
    } catch (const std::system_error&) {
        // no thread: later launches find the door shut and say so
    }
}

DoorKeeper::~DoorKeeper() {
    // Writing 1 makes the eventfd readable, which wakes poll; join then waits for any knock in
    // progress to finish.
    if (shared_->thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(shared_->stop_fd.get(), &one, sizeof one);
        shared_->thread.join();
    }
}
