// The status probe's HTTP client against a raw TCP server on 127.0.0.1 that answers byte for byte as each case
// says: the answers a real server can give, malformed ones, long ones and slow ones.

#include "driver/http_get.hpp"
#include "standin_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// How failures show an answer: the status and the start of the body.
void PrintTo(const HttpAnswer& answer, std::ostream* out) {
    *out << answer.status << " with " << answer.body.size() << " bytes \"" << answer.body.substr(0, 60) << "\"";
}

namespace {

using namespace std::chrono_literals;

constexpr std::size_t limit = 64 * 1024;
// Long enough for any answer that does come to come on a loaded machine.
constexpr auto patient = 20s;
// The probe's own limit, for answers that never complete.
constexpr auto probe_limit = 800ms;

// One connection on 127.0.0.1 (or ::1), served on a thread of its own: reads the request, then sends `answer` at
// the given pace. Every wait also ends when the server is stopped, which closes its sockets.
class RawServer {
public:
    enum class Pace {
        AtOnce,      // all of it, then close
        Hold,        // all of it, then keep the connection open until stopped
        ByteByByte,  // a byte at a time, each one received before the next is sent, then close
        Trickle,     // a byte every 20 ms, until all sent or the client has gone, then close
        Interrupted, // signal the client's thread three times while it waits for the answer, then send it and close
    };

    RawServer(std::string answer, Pace pace, int family = AF_INET, pid_t client = 0)
        : answer_(std::move(answer)), pace_(pace), client_(client) {
        listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto& six = reinterpret_cast<sockaddr_in6&>(address);
            six.sin6_family = AF_INET6;
            six.sin6_addr = in6addr_loopback;
            length = sizeof six;
        } else {
            auto& four = reinterpret_cast<sockaddr_in&>(address);
            four.sin_family = AF_INET;
            four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof four;
        }
        if (listen_ < 0 || stop_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("raw server: ") + std::strerror(errno));
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(address).sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawServer() {
        stop();
        ::close(listen_);
        ::close(stop_);
    }

    std::uint16_t port() const { return port_; }

    // Ends the server's waits and its thread; what it saw can be read after this.
    void stop() {
        if (!thread_.joinable())
            return;
        const std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) != sizeof one)
            ADD_FAILURE() << "cannot stop the raw server: " << std::strerror(errno);
        thread_.join();
    }

    // The request as it arrived, up to its empty line.
    std::string request;
    // Sockets open in this process while the request was under way, and how many of them a child would inherit.
    int sockets_open = 0;
    int sockets_inherited = 0;
    int interruptions = 0;

private:
    // 1 once `fd` is ready (or the timeout, in ms, has passed with fd -1), 0 at the timeout, -1 once stopped.
    int wait(int fd, short events, int timeout) const {
        pollfd entries[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(entries, 2, timeout);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || entries[1].revents)
                return -1;
            return ready > 0 ? 1 : (fd < 0 ? 1 : 0);
        }
    }

    void count_sockets() {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(entry.path(), error);
            if (error || !target.string().starts_with("socket:"))
                continue;
            ++sockets_open;
            const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
            if (flags < 0 || !(flags & FD_CLOEXEC))
                ++sockets_inherited;
        }
    }

    // True while the client's thread is blocked in poll().
    bool client_polling() const {
        std::ifstream file("/proc/self/task/" + std::to_string(client_) + "/syscall");
        long number = -1;
        file >> number;
#ifdef SYS_poll
        if (number == SYS_poll)
            return true;
#endif
        return number == SYS_ppoll;
    }

    void send_all(int fd, std::string_view data) const {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return; // the client has gone
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void serve() {
        if (wait(listen_, POLLIN, -1) != 1)
            return;
        const int connection = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (wait(connection, POLLIN, -1) != 1)
                return (void)::close(connection);
            const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
            if (received <= 0)
                return (void)::close(connection);
            request.append(buffer, static_cast<std::size_t>(received));
        }
        count_sockets();
        switch (pace_) {
        case Pace::AtOnce:
            send_all(connection, answer_);
            break;
        case Pace::Hold:
            send_all(connection, answer_);
            wait(-1, 0, -1);
            break;
        case Pace::ByteByByte:
            for (std::size_t i = 0; i < answer_.size(); ++i) {
                send_all(connection, std::string_view(answer_).substr(i, 1));
                // Until the byte has reached the client's side (nothing left unacknowledged).
                int queued = 1;
                while (::ioctl(connection, SIOCOUTQ, &queued) == 0 && queued > 0)
                    if (wait(-1, 0, 1) < 0)
                        return (void)::close(connection);
            }
            break;
        case Pace::Trickle:
            for (const char c : answer_) {
                if (::send(connection, &c, 1, MSG_NOSIGNAL) != 1 || wait(-1, 0, 20) < 0)
                    break;
            }
            break;
        case Pace::Interrupted:
            while (interruptions < 3) {
                if (wait(-1, 0, 1) < 0)
                    return (void)::close(connection);
                if (client_polling()) {
                    ::syscall(SYS_tgkill, ::getpid(), client_, SIGUSR1);
                    ++interruptions;
                }
            }
            send_all(connection, answer_);
            break;
        }
        ::close(connection);
    }

    std::string answer_;
    Pace pace_;
    pid_t client_;
    int listen_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

using Pace = RawServer::Pace;

std::string chunk(std::size_t size, char c) {
    char length[32];
    std::snprintf(length, sizeof length, "%zx\r\n", size);
    return length + std::string(size, c) + "\r\n";
}

} // namespace

TEST(HttpGet, ReadsTheAnswersAServerGives) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* what;
        std::string answer;
        Pace pace;
        std::optional<HttpAnswer> expected;
    };
    const std::vector<Case> cases = {
        {"content length, connection kept open", ok + "Content-Length: 5\r\n\r\nhello", Pace::Hold,
         HttpAnswer{200, "hello"}},
        {"bytes past the content length", ok + "Content-Length: 2\r\n\r\nhello", Pace::AtOnce, HttpAnswer{200, "he"}},
        {"chunked, with extensions and trailers",
         ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
         Pace::Hold, HttpAnswer{200, "hello world"}},
        {"header names and values in any case, chunked over the length",
         ok + "content-LENGTH: 1\r\nTRANSFER-encoding:  Chunked \r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", Pace::Hold,
         HttpAnswer{200, "0123456789"}},
        {"body until the close", "HTTP/1.0 503 Service Unavailable\r\nContent-Type: application/json\r\n\r\n{\"a\":1}",
         Pace::AtOnce, HttpAnswer{503, "{\"a\":1}"}},
        {"a coding other than chunked: until the close", ok + "Transfer-Encoding: gzip\r\n\r\nraw", Pace::AtOnce,
         HttpAnswer{200, "raw"}},
        {"lines ended by a bare line feed", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", Pace::Hold,
         HttpAnswer{200, "ok"}},
        {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", Pace::Hold, HttpAnswer{404, ""}},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", Pace::Hold,
         HttpAnswer{200, "ok"}},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", Pace::Hold, HttpAnswer{204, ""}},
        {"chunked, a byte at a time", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", Pace::ByteByByte,
         HttpAnswer{200, "ok"}},
        {"content length, a byte at a time", ok + "X-Pad: 1\r\nContent-Length: 2\r\n\r\nok", Pace::ByteByByte,
         HttpAnswer{200, "ok"}},

        {"nothing, then the close", "", Pace::AtOnce, std::nullopt},
        {"closed inside the head", ok + "Content-Le", Pace::AtOnce, std::nullopt},
        {"closed before the content length", ok + "Content-Length: 10\r\n\r\nhello", Pace::AtOnce, std::nullopt},
        {"closed before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Pace::AtOnce,
         std::nullopt},
        {"not HTTP/1.x", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", Pace::Hold, std::nullopt},
        {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", Pace::Hold, std::nullopt},
        {"status with letters", "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n", Pace::Hold, std::nullopt},
        {"status out of range", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", Pace::Hold, std::nullopt},
        {"no status line", "hello\r\n\r\n", Pace::AtOnce, std::nullopt},
        {"header without a colon", ok + "Content-Length 0\r\n\r\n", Pace::Hold, std::nullopt},
        {"folded header", ok + "X-A: 1\r\n more\r\nContent-Length: 0\r\n\r\n", Pace::Hold, std::nullopt},
        {"content length not a number", ok + "Content-Length: 2x\r\n\r\nok", Pace::Hold, std::nullopt},
        {"two different content lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok!", Pace::Hold,
         std::nullopt},
        {"chunk size not hexadecimal", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", Pace::Hold, std::nullopt},
        {"chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n", Pace::Hold,
         std::nullopt},

        {"content length of 64 KiB and one byte, nothing sent", ok + "Content-Length: 65537\r\n\r\n", Pace::Hold,
         std::nullopt},
        {"chunks of 64 KiB in all",
         ok + "Transfer-Encoding: chunked\r\n\r\n" + chunk(limit / 2, 'a') + chunk(limit / 2, 'b') + "0\r\n\r\n",
         Pace::Hold, HttpAnswer{200, std::string(limit / 2, 'a') + std::string(limit / 2, 'b')}},
        {"chunks of 64 KiB and one byte",
         ok + "Transfer-Encoding: chunked\r\n\r\n" + chunk(limit / 2, 'a') + chunk(limit / 2 + 1, 'b') + "0\r\n\r\n",
         Pace::Hold, std::nullopt},
        {"64 KiB until the close", ok + "\r\n" + std::string(limit, 'x'), Pace::AtOnce,
         HttpAnswer{200, std::string(limit, 'x')}},
        {"64 KiB and one byte, never closed", ok + "\r\n" + std::string(limit + 1, 'x'), Pace::Hold, std::nullopt},
        {"a head of endless headers",
         ok +
             [] {
                 std::string headers;
                 for (int i = 0; i < 2000; ++i)
                     headers += "X-Pad-" + std::to_string(i) + ": 0123456789\r\n";
                 return headers;
             }(),
         Pace::Hold, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(c.answer, c.pace);
        const auto got = http_get("127.0.0.1", server.port(), "/health", patient, limit);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.expected);
        if (!got) {
            EXPECT_EQ(got.error().kind, Failure::Kind::BadAnswer) << got.error().call << " " << got.error().error;
        }
        server.stop();
        EXPECT_TRUE(server.request.starts_with("GET /health HTTP/1.1\r\n")) << server.request;
    }
}

// Answers that never complete end the request at its time limit: the wait for the answer's bytes failed.
TEST(HttpGet, AnswersThatNeverCompleteEndAtTheTimeLimit) {
    struct Case {
        const char* what;
        std::string answer;
        Pace pace;
    };
    const std::vector<Case> cases = {
        {"accepts and says nothing", "", Pace::Hold},
        {"a head trickling in", "HTTP/1.1 200 OK\r\n" + std::string(100, 'X') + ": 1\r\nContent-Length: 0\r\n\r\n",
         Pace::Trickle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(c.answer, c.pace);
        const auto got = http_get("127.0.0.1", server.port(), "/health", probe_limit, limit);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(ETIMEDOUT)) << got.error().error;
        EXPECT_EQ(got.error().call, "recv");
    }
}

// Nobody on the port: the failure is the connection's, refused, with the host it was made to.
TEST(HttpGet, AClosedPortIsARefusedConnection) {
    const auto got = http_get("127.0.0.1", closed_port(), "/health", patient, limit);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ECONNREFUSED)) << got.error().call << " " << got.error().error;
    EXPECT_EQ(got.error().call, "connect");
    EXPECT_EQ(got.error().object, "127.0.0.1");
}

// The request names the server as a URL would ("Host"), asks for the connection to be closed after the answer, and
// goes to each kind of host: an IPv4 address, an IPv6 one, a name.
TEST(HttpGet, RequestNamesTheHost) {
    struct Case {
        std::string host;
        int family;
        std::string host_header;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "[::1]"},
        {"localhost", AF_INET, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Pace::Hold, c.family);
        EXPECT_EQ(http_get(c.host, server.port(), "/check", patient, limit), (HttpAnswer{200, "ok"}));
        server.stop();
        const std::string port = std::to_string(server.port());
        EXPECT_TRUE(server.request.starts_with("GET /check HTTP/1.1\r\n")) << server.request;
        EXPECT_NE(server.request.find("\r\nHost: " + c.host_header + ":" + port + "\r\n"), std::string::npos)
            << server.request;
        EXPECT_NE(server.request.find("\r\nConnection: close\r\n"), std::string::npos) << server.request;
    }
}

// The driver is started as a child of the panel, perhaps while a probe is under way: it inherits no socket.
TEST(HttpGet, ItsSocketIsClosedOnExec) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Pace::Hold);
    EXPECT_EQ(http_get("127.0.0.1", server.port(), "/health", patient, limit), (HttpAnswer{200, "ok"}));
    server.stop();
    // The server's listening and accepted sockets, and the client's.
    EXPECT_GE(server.sockets_open, 3);
    EXPECT_EQ(server.sockets_inherited, 0);
}

// A signal that interrupts the wait for the answer does not end the request.
TEST(HttpGet, SignalsDoNotEndTheWait) {
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0; // no restart: the wait returns EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old), 0);
    {
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Pace::Interrupted, AF_INET,
                         static_cast<pid_t>(::syscall(SYS_gettid)));
        EXPECT_EQ(http_get("127.0.0.1", server.port(), "/health", patient, limit), (HttpAnswer{200, "ok"}));
        server.stop();
        EXPECT_EQ(server.interruptions, 3);
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}
