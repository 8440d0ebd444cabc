#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

// Replaces the file at `path` with `content`, with the permission bits `mode` (by default owner read and write
// only) whatever the umask or the old file's bits; the file is never more open than 0600 before it is complete. The
// text goes to a new file beside it that is renamed over the old one once it is complete and synced, so a failure (or a
// crash) leaves the old file whole and no stray temporary file behind. The error is the system error text of the
// operation that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       mode_t mode = 0600);

// The whole content of a file, or the system error text (a directory gives "Is a directory (os error 21)").
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// A file mapped into memory copy-on-write: its pages are read from the page cache as they are first touched, and
// writes go to the process's own copies of them, never to the file. Unmapped when the object goes.
class MappedFile {
public:
    // The file mapped whole, or the system error text (an empty file gives the one of EINVAL).
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();
    std::span<char> bytes() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};
