/*
 * Makes one HTTP/1.1 GET over plain TCP within a single deadline, computed once and shared by the
 * lookup, the connection, the sending and every wait for the answer. http_get resolves the host,
 * connects to the first address that answers, and writes the request with send_all, which waits
 * for the socket to be writable when it is full. It then waits for data and feeds each received
 * piece to AnswerReader. The reader is a state machine that keeps any unfinished line between
 * pieces and, on Done, yields the status and body.
 */
#include "driver/http_get.hpp"
#include "driver/tcp_connect.hpp"
#include "platform/fd_wait.hpp"
#include "platform/unique_fd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The status line and the headers (trailers included) of one answer, and any single line, in all.
constexpr std::size_t head_limit = 16 * 1024;

// Compares ASCII letters without regard to case, as header names are matched; a size difference
// answers false at once.
bool same_name(std::string_view a, std::string_view b) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Drops leading and trailing spaces and tabs; an all-blank text gives an empty view, e.g. "
// chunked " gives "chunked".
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads an answer as its bytes arrive, in pieces of any size: the status line, the headers, then the body by its
// Content-Length, in chunks, or up to the end of the stream. Interim (1xx) answers are passed over.
class AnswerReader {
public:
    enum class State { More, Done, Bad };

    explicit AnswerReader(std::size_t body_limit) : body_limit_(body_limit) {}

    // Once the answer is complete, later data is ignored. After step, the consumed prefix is
    // erased, so in_ keeps only bytes not yet taken, such as half a line.
    State feed(std::string_view data) {
        if (part_ == Part::Done)
            return State::Done;
        in_.append(data);
        const State state = step();
        in_.erase(0, pos_);
        pos_ = 0;
        return state;
    }

    // The stream ended: only a body read up to the end is complete then.
    State end() {
        // A Sized or chunked body cut short by the close is Bad.
        if (part_ == Part::UntilClose)
            part_ = Part::Done;
        return part_ == Part::Done ? State::Done : State::Bad;
    }

    HttpAnswer take() { return std::move(answer_); }

private:
    enum class Part { StatusLine, Headers, Sized, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

    // The next line without its line end (CRLF or LF); nothing when it has not all arrived yet.
    std::optional<std::string_view> line() {
        // The view points into in_ and is valid only until in_ changes; take_line uses it before
        // feed erases anything.
        const auto end = in_.find('\n', pos_);
        if (end == std::string::npos)
            return std::nullopt;
        std::string_view text(in_.data() + pos_, end - pos_);
        pos_ = end + 1;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        return text;
    }

    // Up to `remaining_` bytes of body; true once they have all come.
    bool body_bytes() {
        // Stops at what has arrived, so a body can span many pieces; remaining_ carries the rest
        // to the next feed.
        const std::size_t take = std::min(remaining_, in_.size() - pos_);
        answer_.body.append(in_, pos_, take);
        pos_ += take;
        remaining_ -= take;
        return remaining_ == 0;
    }

    State step() {
        while (part_ != Part::Done) {
            if (part_ == Part::Sized || part_ == Part::ChunkData) {
                if (!body_bytes())
                    return State::More;
                part_ = part_ == Part::Sized ? Part::Done : Part::ChunkEnd;
                continue;
            }
            if (part_ == Part::UntilClose) {
                // The body never exceeds body_limit_, so the subtraction cannot wrap. With a limit
                // of 65536, 65000 bytes held and 600 more arriving, 600 > 536 gives Bad.
                if (in_.size() - pos_ > body_limit_ - answer_.body.size())
                    return State::Bad;
                answer_.body.append(in_, pos_);
                pos_ = in_.size();
                return State::More;
            }
            const std::size_t start = pos_;
            const auto text = line();
            if (!text)
                return in_.size() - pos_ > head_limit ? State::Bad : State::More;
            // Chunk-size and chunk-end lines are left out of the head budget; status lines,
            // headers and trailers all count toward it.
            if (part_ != Part::ChunkSize && part_ != Part::ChunkEnd) {
                head_bytes_ += pos_ - start;
                if (head_bytes_ > head_limit)
                    return State::Bad;
            }
            if (!take_line(*text))
                return State::Bad;
        }
        return State::Done;
    }

    bool take_line(std::string_view text) {
        switch (part_) {
        case Part::StatusLine:
            return status_line(text);
        case Part::Headers:
            return text.empty() ? end_of_head() : header(text);
        case Part::ChunkSize:
            return chunk_size(text);
        case Part::ChunkEnd:
            part_ = Part::ChunkSize;
            return text.empty();
        case Part::Trailers:
            if (text.empty())
                part_ = Part::Done;
            return true;
        default:
            return false;
        }
    }

    // "HTTP/1.x NNN", then a space and a reason phrase, or nothing.
    bool status_line(std::string_view text) {
        // "HTTP/1.1 200 OK" passes: digit at 7, space at 8, code at 9 to 11, space at 12.
        // "HTTP/1.1 204" with no reason is exactly 12 characters.
        if (text.size() < 12 || !text.starts_with("HTTP/1.") || text[7] < '0' || text[7] > '9' || text[8] != ' ' ||
            (text.size() > 12 && text[12] != ' '))
            return false;
        int status = 0;
        for (const char c : text.substr(9, 3)) {
            if (c < '0' || c > '9')
                return false;
            status = status * 10 + (c - '0');
        }
        if (status < 100 || status > 599)
            return false;
        answer_.status = status;
        part_ = Part::Headers;
        return true;
    }

    bool header(std::string_view text) {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        const auto name = text.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos)
            return false;
        const auto value = trim(text.substr(colon + 1));
        // "gzip, chunked" ends with chunked, so the body is chunked. "chunked, gzip" does not, so
        // it is read until the close.
        if (same_name(name, "Transfer-Encoding")) {
            // The last coding applies last: a chunked body ends with its last chunk, any other one with the stream.
            const auto comma = value.rfind(',');
            chunked_ = same_name(trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
            transfer_coded_ = true;
        } else if (same_name(name, "Content-Length")) {
            // At most 18 digits keep the sum below 10^18, so it cannot overflow a 64-bit size_t.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            std::size_t length = 0;
            for (const char c : value)
                length = length * 10 + static_cast<std::size_t>(c - '0');
            // A repeated Content-Length is accepted only with the same value.
            if (length_ && *length_ != length)
                return false;
            length_ = length;
        }
        return true;
    }

    bool end_of_head() {
        // head_bytes_ is not reset here, so interim answers count against the same head limit as
        // the final one.
        if (answer_.status < 200) { // an interim answer: the real one follows
            part_ = Part::StatusLine;
            length_.reset();
            chunked_ = transfer_coded_ = false;
            return true;
        }
        // The order decides the body: 204 and 304 never have one, chunked wins over
        // Content-Length, any other coding or no length reads until the close, and a length over
        // body_limit_ is refused before any byte arrives.
        if (answer_.status == 204 || answer_.status == 304)
            part_ = Part::Done;
        else if (chunked_)
            part_ = Part::ChunkSize;
        else if (transfer_coded_ || !length_)
            part_ = Part::UntilClose;
        else if (*length_ > body_limit_)
            return false;
        else {
            remaining_ = *length_;
            part_ = Part::Sized;
        }
        return true;
    }

    // Hexadecimal digits, then maybe extensions after ';'; 0 is the last chunk.
    bool chunk_size(std::string_view text) {
        // "1a;name=x" gives "1a", which is 26 bytes.
        const auto digits = trim(text.substr(0, text.find(';')));
        if (digits.empty())
            return false;
        std::size_t size = 0;
        for (const char c : digits) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            size = size * 16 + static_cast<std::size_t>(digit);
            // Checked after each digit, so a long run of hex digits fails before size can
            // overflow.
            if (size > body_limit_ - answer_.body.size())
                return false;
        }
        remaining_ = size;
        // The zero chunk leads to Trailers, which end at the first empty line.
        part_ = size == 0 ? Part::Trailers : Part::ChunkData;
        return true;
    }

    std::size_t body_limit_;
    std::string in_;
    // The read position within in_; feed resets it to 0 after erasing.
    std::size_t pos_ = 0;
    Part part_ = Part::StatusLine;
    std::size_t head_bytes_ = 0;
    // The Content-Length seen so far, kept to catch conflicting repeats.
    std::optional<std::size_t> length_;
    bool chunked_ = false;
    // Any Transfer-Encoding at all, which overrides Content-Length even when not chunked.
    bool transfer_coded_ = false;
    std::size_t remaining_ = 0;
    HttpAnswer answer_;
};

// A connected (or connecting) socket.
using Socket = UniqueFd;

// MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal. A zero-byte send is treated as
// EPIPE too, so the loop cannot spin without progress.
std::expected<void, Failure> send_all(int fd, std::string_view data, const std::string& host,
                                      Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int error = sent < 0 ? errno : EPIPE;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return std::unexpected(Failure{"send", error, host});
        // wait_for returning false is taken as the deadline passing.
        if (!wait_for(fd, POLLOUT, deadline))
            return std::unexpected(Failure{"send", ETIMEDOUT, host});
    }
    return {};
}

} // namespace

std::expected<HttpAnswer, Failure> http_get(const std::string& host, std::uint16_t port, const std::string& path,
                                            std::chrono::milliseconds time_limit, std::size_t body_limit) {
    const auto deadline = Clock::now() + time_limit;
    const auto addresses = resolve_host(host, port, deadline);
    if (!addresses)
        return std::unexpected(addresses.error());
    const std::expected<Socket, Failure> socket = connect_first(addresses->get(), host, deadline);
    if (!socket)
        return std::unexpected(socket.error());

    // A host holding ':' is an IPv6 literal and is bracketed, e.g. "::1" on 8080 gives
    // "[::1]:8080".
    const std::string authority =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
    // Connection: close makes the server end the stream, which is what completes a body read until
    // the close.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    if (auto sent = send_all(socket->get(), request, host, deadline); !sent)
        return std::unexpected(sent.error());

    const Failure bad_answer{.call = "recv", .object = host, .kind = Failure::Kind::BadAnswer};
    AnswerReader reader(body_limit);
    char buffer[16 * 1024];
    for (;;) {
        if (!wait_for(socket->get(), POLLIN, deadline))
            return std::unexpected(Failure{"recv", ETIMEDOUT, host});
        // A zero-byte recv is the end of the stream and goes to reader.end().
        const ssize_t received = ::recv(socket->get(), buffer, sizeof buffer, 0);
        // A wake-up with nothing to read goes back to waiting, still bounded by the deadline.
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (received < 0)
            return std::unexpected(Failure{"recv", errno, host});
        const auto state =
            received == 0 ? reader.end() : reader.feed(std::string_view(buffer, static_cast<std::size_t>(received)));
        if (state == AnswerReader::State::Bad)
            return std::unexpected(bad_answer);
        // An answer completed only after the deadline (the thread was held up) is still too late.
        if (Clock::now() >= deadline)
            return std::unexpected(Failure{"recv", ETIMEDOUT, host});
        if (state == AnswerReader::State::Done)
            return reader.take();
    }
}
