#pragma once

#include <expected>
#include <filesystem>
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
