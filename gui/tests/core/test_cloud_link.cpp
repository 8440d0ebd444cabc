// The cloud link's checks against real sockets: a name that does not resolve, a closed port, a plain listener and a
// TLS server (openssl s_server) with a self-signed certificate made for the test, all on 127.0.0.1.
#include "driver/cloud_link.hpp"
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A TCP listener on 127.0.0.1 and an ephemeral port that accepts into its backlog and says nothing.
class Listener {
public:
    // The port in address is left at zero, so bind lets the kernel choose a free loopback port and
    // getsockname reads the chosen one back. A failing step only records a gtest failure, and
    // port_ then reads 0. With a backlog of 8 the kernel completes connections without accept, so
    // a client sees a connected socket that never receives a byte. This is what makes the "not
    // TLS" case wait out its 2 s.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Formats the UTC calendar day of `when` as dd/mm/yyyy, the way the panel writes a certificate's
// last day. For example, when = 0 gives "01/01/1970". The 16-byte buffer holds the 10 characters
// and the terminator.
std::string day_text(std::time_t when) {
    std::tm day{};
    gmtime_r(&when, &day);
    char text[16] = {};
    std::strftime(text, sizeof text, "%d/%m/%Y", &day);
    return text;
}

// A self-signed certificate for 127.0.0.1, valid for 400 days from now, and a TLS server showing it.
class TlsServer {
public:
    // The same number goes to openssl's -days and into the expected expiry, so the two cannot
    // disagree.
    static constexpr int kDays = 400;
    TlsServer() {
        // before and after bracket the key generation. If midnight UTC passes while it runs, the
        // certificate's end may fall on either of two days, so both are kept.
        const std::time_t before = std::time(nullptr);
        const auto made =
            run_command_capture("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key().string(),
                                            "-out", certificate().string(), "-days", std::to_string(kDays), "-subj",
                                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        const std::time_t after = std::time(nullptr);
        if (!made || made->wait_status != 0) {
            ADD_FAILURE() << "openssl req failed";
            return;
        }
        // The L suffix keeps the product in long: 400 × 86400 = 34,560,000 seconds are added to
        // each bound.
        expiry_ = {day_text(before + kDays * 86400L), day_text(after + kDays * 86400L)};
        port_ = closed_port();
        // All three streams go to the null target so the server's output has nowhere to pile up.
        // The key and certificate come from the scratch folder made above.
        auto child = spawn_process({.program = "openssl",
                                    .args = {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
                                             "-cert", certificate().string(), "-key", key().string()},
                                    .stdin_target = StreamTarget::null(),
                                    .stdout_target = StreamTarget::null(),
                                    .stderr_target = StreamTarget::null()});
        if (!child) {
            ADD_FAILURE() << "openssl s_server did not start";
            return;
        }
        child_ = std::move(*child);
        // Polls until a connect succeeds. Otherwise the first TLS case could run before s_server
        // has bound its port.
        if (!wait_until([this] { return accepts(port_); }))
            ADD_FAILURE() << "openssl s_server does not listen";
    }
    // The child is killed and then polled until try_wait reports an exit or fails. This reaps it
    // before the members, and with them the scratch folder holding the key, are destroyed.
    ~TlsServer() {
        if (child_) {
            ::kill(child_->pid(), SIGKILL);
            wait_until([this] {
                const auto state = child_->try_wait();
                // A failed try_wait (nullopt) also ends the wait rather than polling until
                // wait_until gives up.
                return !state || state->has_value();
            });
        }
    }
    std::uint16_t port() const { return port_; }
    // Given as the trust file in the "trusted" case, so the self-signed certificate counts as
    // known there.
    fs::path certificate() const { return dir_.path() / "cert.pem"; }
    // The day the certificate ends, as the panel writes it: the day now + 400 days, or the next one when the
    // certificate was made across midnight.
    bool is_expiry(const std::string& text) const { return text == expiry_.first || text == expiry_.second; }
    std::string expiry() const { return expiry_.first; }

private:
    fs::path key() const { return dir_.path() / "key.pem"; }
    // Declared before child_, so it is destroyed after the child's handle.
    TempDir dir_;
    std::optional<ChildProcess> child_;
    std::uint16_t port_ = 0;
    std::pair<std::string, std::string> expiry_;
};

} // namespace

// The cases pin the parsing rules. wss and https are secure, and ws is not. A missing port means
// 443. The scheme is case-insensitive. Query, path and user part are dropped, and IPv6 brackets
// are removed. A missing scheme, an empty host, or a port that is above 65535 or not a number
// gives nullopt.
TEST(CloudLink, AddressOfTheUrl) {
    const struct {
        const char* url;
        std::optional<std::string> host;
        std::uint16_t port;
        bool secure;
    } cases[] = {
        {"wss://cloud.example.com/ws/driver", "cloud.example.com", 443, true},
        {"WSS://cloud.example.com:8443?x=1", "cloud.example.com", 8443, true},
        {"ws://127.0.0.1:9000/", "127.0.0.1", 9000, false},
        {"https://[::1]:4443/ws", "::1", 4443, true},
        {"wss://user@host.example", "host.example", 443, true},
        {"cloud.example.com", std::nullopt, 0, false},
        {"wss://", std::nullopt, 0, false},
        {"wss://host:99999", std::nullopt, 0, false},
        {"wss://host:port", std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<CloudAddress> address = cloud_address(c.url);
        // ASSERT leaves the test at the first mismatch, so *c.host below is never read from an
        // empty optional.
        ASSERT_EQ(address.has_value(), c.host.has_value());
        if (!address)
            continue;
        EXPECT_EQ(address->host, *c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->secure, c.secure);
    }
}

// The check after a start: one lookup and one connection, the sentence when either fails.
TEST(CloudLink, UnreachableServiceGivesItsSentence) {
    // The listener lives through the whole loop, so its port accepts, while the closed port is
    // refused.
    const Listener listener;
    const std::string closed = std::to_string(closed_port());
    const struct {
        std::string url;
        std::optional<std::string> said;
    } cases[] = {
        {"wss://nonexistent.invalid/ws",
         "Le service cloud (nonexistent.invalid) ne répond pas : vérifiez la connexion Internet."},
        {"wss://127.0.0.1:" + closed + "/ws",
         "Le service cloud (127.0.0.1) ne répond pas : vérifiez la connexion Internet."},
        {"wss://127.0.0.1:" + std::to_string(listener.port()) + "/ws", std::nullopt},
        {"pas une URL", std::nullopt}, // the save's warnings say what is wrong with it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Only a failed lookup or a failed connection yields a Failure. A listener that accepts
        // but never speaks TLS still counts as reachable here, and text that is not a URL gives
        // nullopt.
        const std::optional<Failure> unreachable = cloud_unreachable(c.url);
        // Comparing optionals makes a missing sentence and an unexpected one both show as a
        // mismatch.
        EXPECT_EQ(unreachable ? std::optional(cloud_unreachable_text(*unreachable)) : std::nullopt, c.said);
    }
}

TEST(CloudLink, TestSaysWhatItFoundInOneLine) {
    const Listener listener;
    // One server serves both the self-signed case (no trust file) and the trusted case (its own
    // certificate as trust).
    const TlsServer tls;
    const std::string closed = std::to_string(closed_port());
    const std::string tls_url = "wss://127.0.0.1:" + std::to_string(tls.port()) + "/ws";
    const struct {
        const char* what;
        std::string url;
        fs::path trust;
        std::string said; // "{expiry}" stands for the certificate's last day
    } cases[] = {
        {"empty", "", {}, "Aucune URL : indiquez l'URL WSS du service cloud."},
        {"not a URL",
         "cloud.example.com",
         {},
         "URL non reconnue : elle doit commencer par wss:// (ou ws://) suivi du nom du serveur."},
        {"name unknown",
         "wss://nonexistent.invalid/ws",
         {},
         "Échec à la recherche du nom « nonexistent.invalid » : ce nom n'existe pas. Vérifiez l'URL et la connexion "
         "Internet."},
        {"refused",
         "wss://127.0.0.1:" + closed,
         {},
         "Échec de la connexion à 127.0.0.1 (port " + closed + ") : " + system_error_text(ECONNREFUSED) + "."},
        {"plain",
         "ws://127.0.0.1:" + std::to_string(listener.port()),
         {},
         "Joignable (connexion non chiffrée : ws://, sans certificat)."},
        {"self-signed",
         tls_url,
         {},
         "Joignable, mais le certificat n'est pas signé par une autorité reconnue (auto-signé ?) (valable jusqu'au "
         "{expiry}). Le driver refusera sans doute cette connexion."},
        {"trusted", tls_url, tls.certificate(), "Joignable (certificat valide jusqu'au {expiry})."},
        {"not TLS",
         "wss://127.0.0.1:" + std::to_string(listener.port()),
         {},
         "Échec de la négociation TLS avec 127.0.0.1 : pas de réponse en 2 s."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The 2000 ms limit bounds the "not TLS" case. The plain listener never answers the
        // handshake, and the expected sentence names the same 2 s.
        std::string said = link_report_text(test_cloud_link(c.url, std::chrono::milliseconds(2000), c.trust));
        // "jusqu'au " is 9 bytes and the day 10, so at least 19 bytes from `at` are needed. For
        // example, at = 50 puts the day at bytes 59 to 68. The day is checked against both
        // candidate days, then replaced by the placeholder so the whole sentence can be compared
        // exactly.
        if (const auto at = said.find("jusqu'au "); at != std::string::npos && said.size() >= at + 19) {
            EXPECT_TRUE(tls.is_expiry(said.substr(at + 9, 10))) << said;
            said.replace(at + 9, 10, "{expiry}");
        }
        // A machine with no name server at all cannot say that the name does not exist, only that nobody answers.
        if (std::string_view(c.what) == "name unknown")
            if (const auto at = said.find("le serveur de noms ne répond pas"); at != std::string::npos)
                said.replace(at, std::string_view("le serveur de noms ne répond pas").size(), "ce nom n'existe pas");
        EXPECT_EQ(said, c.said);
    }
}
