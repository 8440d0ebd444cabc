#pragma once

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
// file; a killed process leaves it, for remove_stale_temporaries. The error is the system error text of the
// operation that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       mode_t mode = 0600);

// The whole content of a file, or the system error text (a directory gives "Is a directory (os error 21)").
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Why read_regular_file gave no text.
struct ReadFailure {
    int error = 0;    // the system error number; 0 when the path names something other than a regular file
    std::string text; // the system error text, or what the path names in French ("tube nommé", "répertoire", …)
};

// The whole content of a regular file (a symbolic link to one is fine). Anything else (a named pipe, a directory, a
// device, a socket) is refused before it is read and without waiting: a pipe nobody writes to cannot hold the
// caller up. A file larger than `most` bytes is refused unread (EFBIG, "fichier trop grand (N octets, au plus M)").
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t most = SIZE_MAX);

// Opens a regular file (a symbolic link to one is fine) for appending, creating it owner-only (0600) when missing;
// one that exists loses its group and other permission bits when this process owns it. Never waits: a named pipe,
// a device or a directory in its place is refused with what it is ("ce n'est pas un fichier ordinaire (tube
// nommé)"), a failed open with the system error text. The descriptor is blocking and closed on exec.
std::expected<int, std::string> open_for_appending(const std::filesystem::path& path);

// The file a path names once its symbolic links are followed (relative targets from the link's folder), as far as
// they lead: the path itself when it is no link, the last name reached for a dangling link. A loop stops after 40
// links, at the link it reached.
std::filesystem::path follow_links(const std::filesystem::path& path);

// Creates the directory and its missing parents (`mode` less the umask), like "mkdir -p". 0 when it exists as a
// directory afterwards, else the error number of the first creation that failed (EROFS on a read-only file system,
// not the ENOENT of a later step), or ENOTDIR when something other than a directory has the name.
int make_directories(const std::filesystem::path& path, mode_t mode = 0777);

// Removes the temporary files write_file_atomically left beside `target` when it was killed: only names of its
// exact form, ".<target name>.XXXXXX", and only those no living writer holds locked. Returns how many went.
int remove_stale_temporaries(const std::filesystem::path& target);

// Keeps the file at `path` under the name `copy` beside it, owner-only (0600): a second link to it when the file
// system allows one, else a copy of its bytes. Never replaces an existing `copy`. The error is the system error text.
std::expected<void, std::string> keep_file_as(const std::filesystem::path& path, const std::filesystem::path& copy);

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
