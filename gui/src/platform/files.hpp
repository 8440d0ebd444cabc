#pragma once

#include "platform/failure.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

// Replaces the file at `path` with `content`, with the permission bits `mode` (by default owner read and write
// only) whatever the umask or the old file's bits; the file is never more open than 0600 before it is complete. The
// text goes to a new file beside it, ".<name>.XXXXXX", locked (flock) while it is written and renamed over the old one
// once it is complete and synced, so a failure (or a crash) leaves the old file whole. A failure removes the new
// file; a killed process leaves it, for remove_stale_temporaries. The failure names the step that failed ("mkostemp",
// "write", "fsync", "rename", …) and the target.
std::expected<void, Failure> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode = 0600);

// The whole content of a file, or why not (a directory gives the "read" failure EISDIR).
std::expected<std::string, Failure> read_whole_file(const std::filesystem::path& path);

// The whole content of a regular file (a symbolic link to one is fine). Anything else (a named pipe, a directory, a
// device, a socket) is refused before it is read and without waiting: a pipe nobody writes to cannot hold the
// caller up (Failure::Kind::NotRegular, with the file's type). A file larger than `most` bytes is refused unread
// (Failure::Kind::TooBig).
std::expected<std::string, Failure> read_regular_file(const std::filesystem::path& path, std::size_t most = SIZE_MAX);

// Opens a regular file (a symbolic link to one is fine) for appending, creating it owner-only (0600) when missing;
// one that exists loses its group and other permission bits when this process owns it. Never waits: a named pipe,
// a device or a directory in its place is refused with what it is (Failure::Kind::NotRegular). The descriptor is
// blocking and closed on exec.
std::expected<int, Failure> open_for_appending(const std::filesystem::path& path);

// The file a path names once its symbolic links are followed (relative targets from the link's folder), as far as
// they lead: the path itself when it is no link, the last name reached for a dangling link. A loop stops after 40
// links, at the link it reached.
std::filesystem::path follow_links(const std::filesystem::path& path);

// Creates the directory and its missing parents (`mode` less the umask), like "mkdir -p". Fine when it exists as a
// directory afterwards; else the "mkdir" failure of `path` with the error number of the first creation that failed
// (EROFS on a read-only file system, not the ENOENT of a later step), or ENOTDIR when something other than a
// directory has the name.
std::expected<void, Failure> make_directories(const std::filesystem::path& path, mode_t mode = 0777);

// Removes the temporary files write_file_atomically left beside `target` when it was killed: only names of its
// exact form, ".<target name>.XXXXXX", and only those no living writer holds locked. Returns how many went.
int remove_stale_temporaries(const std::filesystem::path& target);

// Keeps the file at `path` under the name `copy` beside it, owner-only (0600): a second link to it when the file
// system allows one, else a copy of its bytes. Never replaces an existing `copy` (the "link" failure EEXIST).
std::expected<void, Failure> keep_file_as(const std::filesystem::path& path, const std::filesystem::path& copy);

// A file mapped into memory copy-on-write: its pages are read from the page cache as they are first touched, and
// writes go to the process's own copies of them, never to the file. Unmapped when the object goes.
class MappedFile {
public:
    // The file mapped whole, or why not (an empty file gives the "mmap" failure EINVAL, anything but a regular
    // file EINVAL or EISDIR, without waiting: a named pipe is never waited on).
    static std::expected<MappedFile, Failure> open(const std::filesystem::path& path);
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();
    std::span<char> bytes() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};
