#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Replaces the file at `path` with `content`, owner read and write only (0600) whatever the umask or the old file's
// bits. The text goes to a new file beside it that is renamed over the old one once it is complete and synced, so a
// failure (or a crash) leaves the old file whole and no stray temporary file behind. The error is the system error
// text of the operation that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The whole content of a file, or the system error text (a directory gives "Is a directory (os error 21)").
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);
