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
constexpr std::string_view kRequest = "activate\t";
constexpr std::string_view kAnswer = "vexora-panel ok\n";

// A socket address for a path, or for an abstract name written "@name"; nothing when it does not fit.
std::optional<std::pair<sockaddr_un, socklen_t>> address_of(const std::string& door) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = door.starts_with('@');
    const std::string_view name = abstract ? std::string_view(door).substr(1) : std::string_view(door);
    if (name.empty() || name.size() + 1 > sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return std::pair{address, length};
}

std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

int listening_socket(const std::string& door) {
    const auto address = address_of(door);
    if (!address)
        return -1;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return -1;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0 ||
        ::listen(socket.get(), 8) != 0) {
        const int error = errno;
        socket.close();
        errno = error;
        return -1;
    }
    return socket.release();
}

} // namespace

std::optional<std::string> runtime_dir_problem(const std::filesystem::path& dir) {
    if (dir.empty())
        return "XDG_RUNTIME_DIR n'est pas défini";
    if (!dir.is_absolute())
        return "XDG_RUNTIME_DIR (" + dir.string() + ") n'est pas un chemin absolu";
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return dir.string() + " : " + system_error_text(errno);
    if (!S_ISDIR(info.st_mode))
        return dir.string() + " n'est pas un dossier";
    if (info.st_uid != ::geteuid())
        return dir.string() + " appartient à un autre compte (uid " + std::to_string(info.st_uid) + ")";
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return dir.string() + " est modifiable par d'autres comptes";
    if (::access(dir.c_str(), W_OK) != 0)
        return dir.string() + " : " + system_error_text(errno);
    return std::nullopt;
}

std::string abstract_door_name() {
    return "vexora-panel-" + std::to_string(::geteuid());
}

namespace {

// The lock file in a trusted folder. Nothing when it cannot serve (`note` then says why).
std::optional<DoorClaim> claim_in_folder(const std::filesystem::path& dir, std::string& note) {
    const std::filesystem::path path = dir / kLockName;
    // O_NONBLOCK: a FIFO put in its place must not hold the launch up.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int error = errno;
        note = error == ELOOP    ? path.string() + " est un lien symbolique"
               : error == EISDIR ? path.string() + " est un dossier"
                                 : path.string() + " : " + system_error_text(error);
        return std::nullopt;
    }
    UniqueFd lock(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        note = path.string() + " n'est pas un fichier ordinaire du compte";
        return std::nullopt;
    }
    DoorClaim claim;
    claim.door = (dir / kDoorName).string();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        lock.close();
        if (error != EWOULDBLOCK) {
            note = path.string() + " : " + system_error_text(error);
            return std::nullopt;
        }
        claim.state = DoorClaim::Taken;
        return claim;
    }
    claim.state = DoorClaim::Mine;
    claim.lock_fd = std::move(lock);
    // Whoever made the door before is gone (the lock was free): a new one replaces it.
    ::unlink(claim.door.c_str());
    claim.listen_fd.reset(listening_socket(claim.door));
    if (!claim.listen_fd)
        claim.note = "la porte " + claim.door + " ne peut pas être ouverte (" + system_error_text(errno) +
                     ") : une autre fenêtre ne pourra pas demander celle-ci";
    return claim;
}

DoorClaim claim_abstract(const std::string& name, std::string note) {
    DoorClaim claim;
    claim.door = "@" + name;
    claim.listen_fd.reset(listening_socket(claim.door));
    if (claim.listen_fd) {
        claim.state = DoorClaim::Mine;
        claim.note = std::move(note);
        return claim;
    }
    const int error = errno;
    if (error != EADDRINUSE) {
        claim.note = note + " ; socket abstraite " + name + " : " + system_error_text(error);
        return claim;
    }
    // Held: by this user's panel, or by something of another account, which is no reason to leave.
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = address_of(claim.door);
    std::optional<uid_t> holder;
    if (probe && address &&
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0)
        holder = peer_uid(probe.get());
    if (holder && *holder == ::geteuid()) {
        claim.state = DoorClaim::Taken;
        return claim;
    }
    claim.note = note + " ; la socket abstraite " + name + " est tenue par " +
                 (holder ? "un autre compte (uid " + std::to_string(*holder) + ")" : std::string("un inconnu"));
    return claim;
}

} // namespace

DoorClaim claim_door(const std::filesystem::path& runtime_dir, const std::string& abstract_name) {
    std::string note;
    if (const auto problem = runtime_dir_problem(runtime_dir)) {
        note = *problem;
    } else if (auto claim = claim_in_folder(runtime_dir, note)) {
        return std::move(*claim);
    }
    return claim_abstract(abstract_name, note + " : le verrou est la socket abstraite " + abstract_name);
}

bool knock(const std::string& door, const std::string& token, int timeout_ms, std::string* error) {
    const auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto address = address_of(door);
    if (!address)
        return fail("adresse " + door + " invalide");
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return fail(system_error_text(errno));
    const int fd = socket.get();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0)
        return fail(door + " : " + system_error_text(errno));
    if (peer_uid(fd) != ::geteuid())
        return fail(door + " est tenue par un autre compte");
    std::string request(kRequest);
    for (const char c : token)
        if (c != '\n' && c != '\0')
            request += c;
    request += '\n';
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return fail(system_error_text(errno));
    std::string answer;
    char buffer[64];
    while (answer.size() < kAnswer.size()) {
        if (!wait_for(fd, POLLIN, deadline))
            return fail("pas de réponse");
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return fail("la connexion a été fermée sans réponse");
        answer.append(buffer, static_cast<size_t>(got));
    }
    if (!answer.starts_with(kAnswer))
        return fail("réponse inattendue");
    return true;
}

struct DoorKeeper::Shared {
    int listen_fd = -1;
    UniqueFd stop_fd;
    std::function<void(std::string)> on_knock;
    std::thread thread;
};

namespace {

// One knock: a line "activate\t<token>" from a process of this user within 1 s, answered with kAnswer.
void answer_knock(int fd, const std::function<void(std::string)>& on_knock) {
    if (peer_uid(fd) != ::geteuid())
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string line;
    char buffer[256];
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
    line.resize(line.find('\n'));
    (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    on_knock(line.substr(kRequest.size()));
}

} // namespace

DoorKeeper::DoorKeeper(int listen_fd, std::function<void(std::string)> on_knock) : shared_(std::make_shared<Shared>()) {
    shared_->listen_fd = listen_fd;
    shared_->on_knock = std::move(on_knock);
    shared_->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listen_fd < 0 || !shared_->stop_fd)
        return;
    try {
        shared_->thread = std::thread([shared = shared_.get()] {
            for (;;) {
                pollfd fds[2] = {{shared->listen_fd, POLLIN, 0}, {shared->stop_fd.get(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                if (fds[1].revents)
                    return;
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
    if (shared_->thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(shared_->stop_fd.get(), &one, sizeof one);
        shared_->thread.join();
    }
}
