#include "platform/files.hpp"

#include "platform/system_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Closes the descriptor on every way out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // The error number of close (0 when fine): a deferred write error may only show up here.
    int close() {
        if (fd_ < 0)
            return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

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

// Fills the open temporary file and puts it in place of `target`; 0 or the error number.
int fill_and_replace(FileDescriptor& file, const std::string& temporary, const std::filesystem::path& target,
                     std::string_view content, mode_t mode) {
    // mkostemp creates the file 0600 (never readable by others, not even for an instant); then its final bits.
    if (::fchmod(file.get(), mode) != 0)
        return errno;
    if (const int error = write_all(file.get(), content))
        return error;
    // Synced before the rename, or a crash could leave the new name on an empty file.
    if (::fsync(file.get()) != 0)
        return errno;
    if (const int error = file.close())
        return error;
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return errno;
    return 0;
}

} // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       mode_t mode) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty())
        directory = ".";
    // Hidden, and named after the target so a leftover from a crash says what it was.
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(system_error_text(errno));
    if (const int error = fill_and_replace(file, temporary, path, content, mode)) {
        file.close();
        ::unlink(temporary.c_str());
        return std::unexpected(system_error_text(error));
    }
    // Makes the rename itself durable. The file is already in place, so a failure here changes nothing for the caller.
    FileDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0)
        ::fsync(parent.get());
    return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(system_error_text(errno));
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        if (got == 0)
            return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(system_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(system_error_text(errno));
    if (!S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::unexpected(system_error_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.get(), 0);
    if (data == MAP_FAILED)
        return std::unexpected(system_error_text(errno));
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
