/*
 * Shows the end of a growing log. LogTail::refresh reopens the file on each call and compares its
 * size, inode and modification time with the last look; only on a change does it read the last 16
 * KiB through read_tail, keep up to max_lines_ lines and pass each through
 * without_terminal_escapes and printable_text. last_line picks the last non-empty line of that
 * text, and last_line_after reads only what was written past an offset to find one line worth
 * showing. A missing or non-regular file reads as empty.
 */
#include "platform/log_tail.hpp"
#include "platform/unique_fd.hpp"

#include "platform/system_text.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Enough for a dozen long log lines; a longer line is cut at its start.
constexpr off_t kTailBytes = 16 * 1024;

// Reads from at most kTailBytes before the end; pread leaves the file offset alone, and a short
// read or an error keeps what was read so far.
std::string read_tail(int fd, off_t size) {
    const off_t start = std::max<off_t>(0, size - kTailBytes);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    if (start > 0) {
        // The first line read is probably cut: dropped when a line follows it, else (one line longer than what is
        // read) its end is shown, from a character's start, after "…".
        const std::size_t newline = bytes.find('\n');
        // The first line is dropped only when a line follows it: bytes starting "abc\nxyz" become
        // "xyz", while a single unfinished line keeps its tail.
        if (newline != std::string::npos && newline + 1 < bytes.size()) {
            bytes.erase(0, newline + 1);
        } else {
            std::size_t first = 0;
            // Skips UTF-8 continuation bytes (10xxxxxx) so the "…" joins the start of a whole
            // character.
            while (first < bytes.size() && (static_cast<unsigned char>(bytes[first]) & 0xC0) == 0x80)
                ++first;
            bytes.replace(0, first, "…");
        }
    }
    return bytes;
}

} // namespace

std::string without_terminal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        // An ESC as the last byte is dropped.
        if (i + 1 >= text.size())
            break;
        const char kind = text[i + 1];
        // i now points at the introducer; for any kind other than '[' or ']', the loop step skips
        // it, so ESC and the next character both vanish.
        i += 1;
        if (kind == '[') {
            // Skips parameter bytes up to the first byte in 0x40..0x7E, the final byte:
            // "\x1b[31mA" keeps only "A".
            while (i + 1 < text.size() && !(text[i + 1] >= 0x40 && text[i + 1] <= 0x7e))
                ++i;
            ++i; // the final byte
        } else if (kind == ']') {
            while (i + 1 < text.size() && text[i + 1] != '\a' &&
                   !(text[i + 1] == '\x1b' && i + 2 < text.size() && text[i + 2] == '\\'))
                ++i;
            // Steps past BEL (one byte) or past ESC and backslash (two); when the text ran out,
            // this moves i past its end, which ends the loop.
            i += i + 1 < text.size() && text[i + 1] == '\a' ? 1 : 2;
        }
    }
    return out;
}

bool LogTail::refresh(const std::filesystem::path& path) {
    struct stat info {};
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // A missing, unreadable or non-regular file clears the text; changed is true the first time,
    // on a new path, or when text was being shown.
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        const bool changed = !text_.empty() || !seen_ || path != path_;
        text_.clear();
        path_ = path;
        seen_ = true;
        // No real file has size -1, so the next readable look always reads.
        size_ = -1;
        return changed;
    }
    // Same path, size, inode and nanosecond mtime mean nothing new; a replaced file differs in
    // inode, an edit in place in mtime.
    if (seen_ && path == path_ && info.st_size == size_ && info.st_ino == inode_ &&
        info.st_mtim.tv_sec == mtime_.tv_sec && info.st_mtim.tv_nsec == mtime_.tv_nsec)
        return false;
    const std::string bytes = read_tail(file.get(), info.st_size);
    path_ = path;
    seen_ = true;
    size_ = info.st_size;
    inode_ = info.st_ino;
    mtime_ = info.st_mtim;

    // The last lines, without the final line feed; carriage returns, control characters and invalid UTF-8 made
    // harmless.
    std::vector<std::string_view> lines;
    std::string_view rest(bytes);
    // Removes the final line feed so a file ending in "\n" does not yield an empty last line.
    if (rest.ends_with('\n'))
        rest.remove_suffix(1);
    // Walks back from the end, collecting lines newest first until max_lines_ are kept: "a\nb\nc"
    // with a maximum of 2 gives c then b, reversed below into "b\nc".
    while (!rest.empty()) {
        const std::size_t newline = rest.rfind('\n');
        lines.push_back(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
        if (newline == std::string_view::npos || lines.size() == max_lines_)
            break;
        rest = rest.substr(0, newline);
    }
    std::string text;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view shown = *line;
        if (shown.ends_with('\r'))
            shown.remove_suffix(1);
        if (line != lines.rbegin())
            text += '\n';
        // A NUL would end the text where the card draws it; every control character is drawn as U+FFFD.
        text += printable_text(without_terminal_escapes(shown), LineBreaks::AsSpaces);
    }
    // Compares the shown text, so a file that grew without changing its last lines reports false.
    const bool changed = text != text_;
    text_ = std::move(text);
    return changed;
}

// Trailing empty lines are passed over: "a\n\n" gives "a".
std::string LogTail::last_line() const {
    std::string_view rest(text_);
    while (!rest.empty()) {
        const std::size_t newline = rest.rfind('\n');
        const std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
        if (!line.empty())
            return std::string(line);
        if (newline == std::string_view::npos)
            break;
        rest = rest.substr(0, newline);
    }
    return {};
}

std::string last_line_after(const std::filesystem::path& path, off_t offset,
                            const std::function<bool(std::string_view)>& skip) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return {};
    struct stat info {};
    std::string bytes;
    // Nothing is read unless the file grew past offset; reading starts at offset or kTailBytes
    // before the end, whichever is later.
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > offset) {
        const off_t start = std::max(offset, info.st_size - kTailBytes);
        bytes.resize(static_cast<std::size_t>(info.st_size - start));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pread(file.get(), bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    }
    const std::string text = without_terminal_escapes(bytes);
    std::string_view rest(text);
    while (!rest.empty()) {
        // Unlike refresh, a carriage return also ends a line, so a progress line rewritten with CR
        // shows only its last state.
        const std::size_t newline = rest.find_last_of("\r\n");
        const std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
        // A line of only spaces and tabs, or one that skip accepts, is passed over for the line
        // before it.
        if (line.find_first_not_of(" \t") != std::string_view::npos && !(skip && skip(line)))
            return cut_text(printable_text(line, LineBreaks::AsSpaces), 200);
        if (newline == std::string_view::npos)
            break;
        rest = rest.substr(0, newline);
    }
    return {};
}
