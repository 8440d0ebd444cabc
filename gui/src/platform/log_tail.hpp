#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The last lines of a file that grows (the driver's log), read again only when its size or modification time
// has changed since the last look: a look that finds nothing new costs an open, an fstat and a close.
class LogTail {
public:
    explicit LogTail(std::size_t max_lines = 12) : max_lines_(max_lines) {}

    // Looks at the file; true when the lines changed.
    bool refresh(const std::filesystem::path& path);

    // The last lines, joined with "\n" (no line feed after the last); empty when the file is missing or empty.
    const std::string& text() const { return text_; }
    // The last line that is not empty; empty when there is none.
    std::string last_line() const;

private:
    std::size_t max_lines_;
    std::filesystem::path path_;
    bool seen_ = false;
    off_t size_ = -1;
    timespec mtime_{};
    ino_t inode_ = 0;
    std::string text_;
};

// The last line that is not empty among what was written to the file past `offset` (its size before a start), as
// one line of text: terminal escapes taken out, control characters made visible, at most 200 characters. Empty
// when nothing was written past it, or the file cannot be read. Lines `skip` says yes to (as written) are passed over.
std::string last_line_after(const std::filesystem::path& path, off_t offset,
                            const std::function<bool(std::string_view)>& skip = {});

// The text without its terminal escape sequences (colours, cursor moves): CSI "ESC [ … final", OSC "ESC ] … BEL or
// ESC \", and any other ESC with the character after it.
std::string without_terminal_escapes(std::string_view text);
