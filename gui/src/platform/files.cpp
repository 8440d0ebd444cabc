#include "platform/files.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// Fills the open temporary file and puts it in place of `target`; nothing, or the call that failed and its error
// number.
std::pair<std::string_view, int> fill_and_replace(UniqueFd& file, const std::string& temporary,
                                                  const std::filesystem::path& target, std::string_view content,
                                                  mode_t mode) {
    // mkostemp creates the file 0600 (never readable by others, not even for an instant); then its final bits.
    if (::fchmod(file.get(), mode) != 0)
        return {"fchmod", errno};
    if (const int error = write_all(file.get(), content))
        return {"write", error};
    // Synced before the rename, or a crash could leave the new name on an empty file.
    if (::fsync(file.get()) != 0)
        return {"fsync", errno};
    if (const int error = file.close())
        return {"close", error};
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return {"rename", errno};
    return {{}, 0};
}

Failure system_failure(std::string_view call, int error, const std::filesystem::path& path) {
    return {call, error, path.string()};
}

} // namespace

std::expected<void, Failure> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty())
        directory = ".";
    // Hidden, and named after the target so a leftover from a crash says what it was.
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(system_failure("mkostemp", errno, path));
    // Held until the descriptor closes or the process dies: remove_stale_temporaries leaves a locked file alone.
    ::flock(file.get(), LOCK_EX | LOCK_NB);
    if (const auto [call, error] = fill_and_replace(file, temporary, path, content, mode); error != 0) {
        file.close();
        ::unlink(temporary.c_str());
        return std::unexpected(system_failure(call, error, path));
    }
    // Makes the rename itself durable. The file is already in place, so a failure here changes nothing for the caller.
    UniqueFd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0)
        ::fsync(parent.get());
    return {};
}

namespace {

Failure too_large(const std::filesystem::path& path, std::uintmax_t size, std::size_t most) {
    return {
        .call = "read", .error = 0, .object = path.string(), .kind = Failure::Kind::TooBig, .size = size, .most = most};
}

// Everything left to read from the open file at `path`: the failed read, or the file too large when there is more
// than `most` bytes (a file that grows while it is read).
std::expected<std::string, Failure> read_to_end(int descriptor, const std::filesystem::path& path,
                                                std::size_t most = SIZE_MAX) {
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_failure("read", errno, path));
        }
        if (got == 0)
            return content;
        if (static_cast<size_t>(got) > most - content.size())
            return std::unexpected(too_large(path, std::uintmax_t{most} + 1, most));
        content.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

std::expected<std::string, Failure> read_whole_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(system_failure("open", errno, path));
    return read_to_end(file.get(), path);
}

namespace {

Failure not_regular(std::string_view call, const std::filesystem::path& path, mode_t mode) {
    return {.call = call,
            .error = 0,
            .object = path.string(),
            .kind = Failure::Kind::NotRegular,
            .file_type = mode & S_IFMT};
}

bool is_temporary_suffix(std::string_view suffix) {
    if (suffix.size() != 6)
        return false;
    for (const char c : suffix)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Copies the bytes of `source` to the new file `copy` (0600), synced; 0 or the error number.
int copy_bytes(const std::filesystem::path& source, const std::filesystem::path& copy) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0)
        return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return errno;
    char buffer[8192];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        if ((error = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(got)))))
            break;
    }
    if (!error && ::fsync(out.get()) != 0)
        error = errno;
    if (const int closed = out.close(); !error)
        error = closed;
    if (error)
        ::unlink(copy.c_str());
    return error;
}

} // namespace

std::expected<std::string, Failure> read_regular_file(const std::filesystem::path& path, std::size_t most) {
    // Looked at before it is opened: opening a device can have effects of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(system_failure("stat", errno, path));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_regular("stat", path, info.st_mode));
    // Non-blocking, and checked again once open, in case something else took the name in between.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(system_failure("open", errno, path));
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(system_failure("fstat", errno, path));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_regular("fstat", path, info.st_mode));
    if (static_cast<std::uintmax_t>(info.st_size) > most)
        return std::unexpected(too_large(path, static_cast<std::uintmax_t>(info.st_size), most));
    return read_to_end(file.get(), path, most);
}

std::expected<int, Failure> open_for_appending(const std::filesystem::path& path) {
    // Looked at first: opening a named pipe for writing waits for a reader, opening a device can have effects.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return std::unexpected(not_regular("stat", path, info.st_mode));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(system_failure("open", errno, path));
    UniqueFd file(fd);
    // Checked again once open, in case something else took the name in between.
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(system_failure("fstat", errno, path));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_regular("fstat", path, info.st_mode));
    // The program that writes to it gets a plain blocking descriptor.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(system_failure("fcntl", errno, path));
    // What a program writes may say what others should not read.
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
        (void)::fchmod(file.get(), info.st_mode & 0700);
    return file.release();
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int links = 0; links < 40; ++links) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            return current;
        target.resize(static_cast<std::size_t>(length));
        const std::filesystem::path next(target);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

namespace {

// make_directories' work: 0, or the error number of the first creation that failed.
int make_directory_chain(const std::filesystem::path& path, mode_t mode) {
    const std::string text = path.string();
    if (text.empty())
        return ENOENT;
    if (::mkdir(text.c_str(), mode) == 0)
        return 0;
    int error = errno;
    if (error == ENOENT) {
        const std::filesystem::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            // The parent's own failure is the real one (EROFS, EACCES), not this ENOENT.
            if (const int parent_error = make_directory_chain(parent, mode))
                return parent_error;
            if (::mkdir(text.c_str(), mode) == 0)
                return 0;
            error = errno;
        }
    }
    struct stat info {};
    if (::stat(text.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR; // what every use of it as a directory will say
    return error;
}

} // namespace

std::expected<void, Failure> make_directories(const std::filesystem::path& path, mode_t mode) {
    if (const int error = make_directory_chain(path, mode))
        return std::unexpected(system_failure("mkdir", error, path));
    return {};
}

int remove_stale_temporaries(const std::filesystem::path& target) {
    std::filesystem::path directory = target.parent_path();
    if (directory.empty())
        directory = ".";
    const std::string prefix = "." + target.filename().string() + ".";
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr)
        return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !is_temporary_suffix(name.substr(prefix.size())))
            continue;
        const std::filesystem::path path = directory / name;
        // Never followed, never a pipe's open that waits: only a regular file is opened, without blocking.
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        // A writer that still lives holds its lock: its file is left to it.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

std::expected<void, Failure> keep_file_as(const std::filesystem::path& path, const std::filesystem::path& copy) {
    if (::link(path.c_str(), copy.c_str()) == 0) {
        // The same file under two names until the save replaces the first one: it may hold the API key.
        if (::chmod(copy.c_str(), 0600) != 0)
            return std::unexpected(system_failure("chmod", errno, copy));
        return {};
    }
    if (errno == EEXIST)
        return std::unexpected(system_failure("link", EEXIST, copy));
    // No second link on this file system (or not allowed): the bytes are copied.
    if (const int error = copy_bytes(path, copy))
        return std::unexpected(system_failure("copy", error, copy));
    return {};
}

std::expected<MappedFile, Failure> MappedFile::open(const std::filesystem::path& path) {
    // Without waiting: a named pipe in the file's place is refused below, never waited on for a writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return std::unexpected(system_failure("open", errno, path));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(system_failure("fstat", errno, path));
    if (!S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::unexpected(system_failure("mmap", S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path));
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.get(), 0);
    if (data == MAP_FAILED)
        return std::unexpected(system_failure("mmap", errno, path));
    MappedFile mapped;
    mapped.data_ = static_cast<char*>(data);
    mapped.size_ = size;
    return mapped; // the mapping outlives the descriptor
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_)
            ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_)
        ::munmap(data_, size_);
}
