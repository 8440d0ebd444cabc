/*
 * Splits a cloud service URL into host, port and whether TLS is expected, then checks that the
 * service can be reached. cloud_unreachable only resolves the name and connects. test_cloud_link
 * does the same and, for secure schemes, also runs a non-blocking TLS handshake through GnuTLS,
 * which is loaded on first use. It then verifies the certificate against the system trust store
 * plus an optional PEM file. One deadline, taken once from the limit, bounds the lookup, the
 * connection and the handshake together, and link_report_text turns the resulting LinkReport into
 * the panel's French message.
 */
#include "driver/cloud_link.hpp"
#include "driver/tcp_connect.hpp"
#include "platform/fd_wait.hpp"
#include "platform/shared_library.hpp"
#include "platform/unique_fd.hpp"

#include "platform/system_text.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

using Socket = UniqueFd;

std::string limit_text(std::chrono::milliseconds limit) {
    // Rounds up to whole seconds: 1500 ms gives "2 s", 1000 ms gives "1 s" and 1 ms also gives "1
    // s".
    const auto seconds = (limit.count() + 999) / 1000;
    return "pas de réponse en " + std::to_string(seconds) + " s";
}

// A lookup's or connection's failure in the panel's words: the time limit said as such.
std::string network_failure_text(const Failure& failure, std::chrono::milliseconds limit) {
    // Only ETIMEDOUT is replaced by the limit text; every other failure keeps its system text.
    return failure.is(ETIMEDOUT) ? limit_text(limit) : failure_text(failure);
}

// "12/03/2027": a certificate's date, in UTC.
std::string date_text(std::time_t when) {
    std::tm day{};
    // gmtime_r gives the UTC calendar fields, and the 16-byte buffer easily holds the ten
    // characters of "dd/mm/yyyy" plus the terminator.
    gmtime_r(&when, &day);
    char text[16] = {};
    std::strftime(text, sizeof text, "%d/%m/%Y", &day);
    return text;
}

// The GnuTLS functions the test uses, opened from libgnutls.so.30 on the first test and kept for the next.
struct GnuTls {
    // Each field has the exact type of the library function of the same name, so calls through it
    // are type-checked like direct calls. Every field starts null.
    decltype(&::gnutls_certificate_allocate_credentials) gnutls_certificate_allocate_credentials = nullptr;
    decltype(&::gnutls_certificate_free_credentials) gnutls_certificate_free_credentials = nullptr;
    decltype(&::gnutls_certificate_set_x509_system_trust) gnutls_certificate_set_x509_system_trust = nullptr;
    decltype(&::gnutls_certificate_set_x509_trust_file) gnutls_certificate_set_x509_trust_file = nullptr;
    decltype(&::gnutls_init) gnutls_init = nullptr;
    decltype(&::gnutls_deinit) gnutls_deinit = nullptr;
    decltype(&::gnutls_set_default_priority) gnutls_set_default_priority = nullptr;
    decltype(&::gnutls_credentials_set) gnutls_credentials_set = nullptr;
    decltype(&::gnutls_server_name_set) gnutls_server_name_set = nullptr;
    decltype(&::gnutls_transport_set_int2) gnutls_transport_set_int2 = nullptr;
    decltype(&::gnutls_handshake) gnutls_handshake = nullptr;
    decltype(&::gnutls_record_get_direction) gnutls_record_get_direction = nullptr;
    decltype(&::gnutls_error_is_fatal) gnutls_error_is_fatal = nullptr;
    decltype(&::gnutls_strerror) gnutls_strerror = nullptr;
    decltype(&::gnutls_certificate_verify_peers3) gnutls_certificate_verify_peers3 = nullptr;
    decltype(&::gnutls_certificate_get_peers) gnutls_certificate_get_peers = nullptr;
    decltype(&::gnutls_x509_crt_init) gnutls_x509_crt_init = nullptr;
    decltype(&::gnutls_x509_crt_deinit) gnutls_x509_crt_deinit = nullptr;
    decltype(&::gnutls_x509_crt_import) gnutls_x509_crt_import = nullptr;
    decltype(&::gnutls_x509_crt_get_expiration_time) gnutls_x509_crt_get_expiration_time = nullptr;

    // Hands each pointer field to `find` together with its symbol name, in one list, so adding a
    // function means adding both a field and a line here.
    template <typename Find> void bind(Find&& find) {
        find(gnutls_certificate_allocate_credentials, "gnutls_certificate_allocate_credentials");
        find(gnutls_certificate_free_credentials, "gnutls_certificate_free_credentials");
        find(gnutls_certificate_set_x509_system_trust, "gnutls_certificate_set_x509_system_trust");
        find(gnutls_certificate_set_x509_trust_file, "gnutls_certificate_set_x509_trust_file");
        find(gnutls_init, "gnutls_init");
        find(gnutls_deinit, "gnutls_deinit");
        find(gnutls_set_default_priority, "gnutls_set_default_priority");
        find(gnutls_credentials_set, "gnutls_credentials_set");
        find(gnutls_server_name_set, "gnutls_server_name_set");
        find(gnutls_transport_set_int2, "gnutls_transport_set_int2");
        find(gnutls_handshake, "gnutls_handshake");
        find(gnutls_record_get_direction, "gnutls_record_get_direction");
        find(gnutls_error_is_fatal, "gnutls_error_is_fatal");
        find(gnutls_strerror, "gnutls_strerror");
        find(gnutls_certificate_verify_peers3, "gnutls_certificate_verify_peers3");
        find(gnutls_certificate_get_peers, "gnutls_certificate_get_peers");
        find(gnutls_x509_crt_init, "gnutls_x509_crt_init");
        find(gnutls_x509_crt_deinit, "gnutls_x509_crt_deinit");
        find(gnutls_x509_crt_import, "gnutls_x509_crt_import");
        find(gnutls_x509_crt_get_expiration_time, "gnutls_x509_crt_get_expiration_time");
    }

    // The library, or nothing when it or one of its functions is missing.
    static const GnuTls* get() {
        // A function-local static, so the load runs once, on the first call, and its result is
        // kept whether it succeeded or not: a missing library is not looked for again.
        static const std::optional<LoadedLibrary<GnuTls>> loaded = [] {
            auto library = load_library<GnuTls>("libgnutls.so.30");
            if (!library)
                return std::optional<LoadedLibrary<GnuTls>>();
            library->library.keep_loaded(); // for the program's life
            return std::optional(std::move(*library));
        }();
        // A null result makes tls_test report NoTlsLibrary.
        return loaded ? &loaded->functions : nullptr;
    }
};

// What is wrong with a certificate, from the verification's status bits.
std::string certificate_problem(unsigned int status) {
    // The order of the tests decides which problem is named when several bits are set. For
    // example, a status with both EXPIRED and SIGNER_NOT_FOUND says only that the certificate
    // expired. Bits not tested here give the generic text.
    if (status & GNUTLS_CERT_EXPIRED)
        return "le certificat a expiré";
    if (status & GNUTLS_CERT_NOT_ACTIVATED)
        return "le certificat n'est pas encore valide";
    if (status & GNUTLS_CERT_REVOKED)
        return "le certificat a été révoqué";
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
        return "le certificat est établi pour un autre nom";
    if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
        return "le certificat n'est pas signé par une autorité reconnue (auto-signé ?)";
    return "le certificat n'est pas reconnu";
}

// True for a literal IPv4 or IPv6 address. The buffer is sized for the larger of the two forms,
// and such hosts are not sent as a server name.
bool is_ip_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The TLS handshake on a connected socket and what the certificate says, in `report`.
void tls_test(const Socket& socket, const CloudAddress& address, Clock::time_point deadline,
              const std::filesystem::path& extra_trust, LinkReport& report) {
    using Outcome = LinkReport::Outcome;
    const GnuTls* tls = GnuTls::get();
    if (!tls) {
        report.outcome = Outcome::NoTlsLibrary;
        return;
    }
    // From here on, any failing setup step returns with TlsNotStarted.
    report.outcome = Outcome::TlsNotStarted;
    gnutls_certificate_credentials_t credentials = nullptr;
    if (tls->gnutls_certificate_allocate_credentials(&credentials) < 0)
        return;
    // The owner frees the credentials on every return. Because the session's owner is declared
    // later, it is destroyed first, so the session is released before the credentials it uses.
    const std::unique_ptr<gnutls_certificate_credentials_st, decltype(tls->gnutls_certificate_free_credentials)>
        credentials_owner(credentials, tls->gnutls_certificate_free_credentials);
    (void)tls->gnutls_certificate_set_x509_system_trust(credentials); // none: every certificate is unknown
    if (!extra_trust.empty())
        (void)tls->gnutls_certificate_set_x509_trust_file(credentials, extra_trust.c_str(), GNUTLS_X509_FMT_PEM);

    gnutls_session_t session = nullptr;
    // GNUTLS_NONBLOCK makes the handshake return instead of blocking, which lets the loop below
    // wait against the shared deadline.
    if (tls->gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0)
        return;
    const std::unique_ptr<gnutls_session_int, decltype(tls->gnutls_deinit)> session_owner(session, tls->gnutls_deinit);
    if (tls->gnutls_set_default_priority(session) < 0 ||
        tls->gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0)
        return;
    if (!is_ip_address(address.host))
        (void)tls->gnutls_server_name_set(session, GNUTLS_NAME_DNS, address.host.data(), address.host.size());
    // The same connected descriptor serves for both reading and writing.
    tls->gnutls_transport_set_int2(session, socket.get(), socket.get());

    // Each non-fatal result means the handshake must wait on the socket, in the direction the
    // library last tried, until the deadline. A fatal result stores the library's text.
    // HandshakeFailed is set before either return, and a later success overwrites it.
    for (;;) {
        const int result = tls->gnutls_handshake(session);
        if (result >= 0)
            break;
        report.outcome = Outcome::HandshakeFailed;
        if (tls->gnutls_error_is_fatal(result)) {
            report.tls_error = tls->gnutls_strerror(result);
            return;
        }
        const short direction = tls->gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
        if (!wait_for(socket.get(), direction, deadline)) {
            // A timeout leaves tls_error empty, and link_report_text reads that as the limit
            // having run out.
            report.failure = {"gnutls_handshake", ETIMEDOUT, address.host};
            return;
        }
    }

    // Only the first peer certificate, the server's own, is read for its expiry date. Any failure
    // here just leaves valid_until empty.
    unsigned int count = 0;
    const gnutls_datum_t* peers = tls->gnutls_certificate_get_peers(session, &count);
    gnutls_x509_crt_t certificate = nullptr;
    if (peers && count > 0 && tls->gnutls_x509_crt_init(&certificate) >= 0) {
        if (tls->gnutls_x509_crt_import(certificate, &peers[0], GNUTLS_X509_FMT_DER) >= 0) {
            const std::time_t expires = tls->gnutls_x509_crt_get_expiration_time(certificate);
            // The library returns -1 when the time cannot be read.
            if (expires != static_cast<std::time_t>(-1))
                report.valid_until = date_text(expires);
        }
        tls->gnutls_x509_crt_deinit(certificate);
    }
    unsigned int status = 0;
    // Verification checks the host exactly as written in the URL, including when it is an address
    // literal.
    const std::string checked_name = address.host;
    // If the call itself fails, the status becomes GNUTLS_CERT_INVALID, which gives Untrusted and
    // the generic problem text.
    if (tls->gnutls_certificate_verify_peers3(session, checked_name.c_str(), &status) < 0)
        status = GNUTLS_CERT_INVALID;
    report.certificate_status = status;
    report.outcome = status == 0 ? Outcome::Trusted : Outcome::Untrusted;
}

} // namespace

std::optional<CloudAddress> cloud_address(std::string_view url) {
    struct Scheme {
        std::string_view prefix;
        std::uint16_t port;
        bool secure;
    };
    constexpr Scheme schemes[] = {
        {"wss://", 443, true}, {"https://", 443, true}, {"ws://", 80, false}, {"http://", 80, false}};
    for (const Scheme& scheme : schemes) {
        // A URL shorter than the prefix cannot match it.
        if (url.size() < scheme.prefix.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.prefix.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(url[i])) == scheme.prefix[i];
        if (!same)
            continue;
        std::string_view rest = url.substr(scheme.prefix.size());
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (const auto at = rest.rfind('@'); at != std::string_view::npos) // user information is not the host
            rest = rest.substr(at + 1);
        CloudAddress address{{}, scheme.port, scheme.secure};
        std::string_view port_text;
        // A bracketed host is kept without its brackets, and only ":port" may follow: "[::1]x" is
        // refused, and "[::1]:" keeps the scheme's port.
        if (rest.starts_with('[')) {
            const auto close = rest.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            address.host = std::string(rest.substr(1, close - 1));
            rest = rest.substr(close + 1);
            if (!rest.empty() && !rest.starts_with(':'))
                return std::nullopt;
            if (!rest.empty())
                port_text = rest.substr(1);
        } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            address.host = std::string(rest.substr(0, colon));
            port_text = rest.substr(colon + 1);
        } else {
            address.host = std::string(rest);
        }
        if (address.host.empty())
            return std::nullopt;
        if (!port_text.empty()) {
            unsigned long port = 0;
            for (const char c : port_text) {
                // The bound is checked before each digit is added, so the value never exceeds
                // 655359 and cannot overflow. The final test then refuses 0 and anything above
                // 65535, while "070" gives 70.
                if (c < '0' || c > '9' || port > 65535)
                    return std::nullopt;
                port = port * 10 + static_cast<unsigned long>(c - '0');
            }
            if (port == 0 || port > 65535)
                return std::nullopt;
            address.port = static_cast<std::uint16_t>(port);
        }
        return address;
    }
    // No scheme matched: none of wss, https, ws or http.
    return std::nullopt;
}

// Returns nothing both for a URL that cannot be parsed and for a successful connection. Only a
// lookup or connection failure comes back.
std::optional<Failure> cloud_unreachable(std::string_view url, std::chrono::milliseconds limit) {
    const std::optional<CloudAddress> address = cloud_address(url);
    if (!address)
        return std::nullopt;
    // A single deadline covers both steps, so a slow lookup leaves less time to connect.
    const auto deadline = Clock::now() + limit;
    const auto addresses = resolve_host(address->host, address->port, deadline);
    if (!addresses)
        return addresses.error();
    auto socket = connect_first(addresses->get(), address->host, deadline);
    if (socket)
        return std::nullopt;
    return std::move(socket.error());
}

std::string cloud_unreachable_text(const Failure& failure) {
    return "Le service cloud (" + display_text(failure.object) + ") ne répond pas : vérifiez la connexion Internet.";
}

LinkReport test_cloud_link(std::string_view url, std::chrono::milliseconds limit,
                           const std::filesystem::path& extra_trust) {
    using Outcome = LinkReport::Outcome;
    // A fresh report has the NoUrl outcome, and the limit is stored so the texts can state it.
    LinkReport report;
    report.limit = limit;
    if (url.empty())
        return report; // NoUrl
    const std::optional<CloudAddress> address = cloud_address(url);
    if (!address) {
        report.outcome = Outcome::NotUrl;
        return report;
    }
    report.host = address->host;
    report.port = address->port;
    const auto deadline = Clock::now() + limit;
    const auto addresses = resolve_host(address->host, address->port, deadline);
    if (!addresses) {
        report.outcome = Outcome::LookupFailed;
        report.failure = addresses.error();
        return report;
    }
    auto socket = connect_first(addresses->get(), address->host, deadline);
    if (!socket) {
        report.outcome = Outcome::ConnectFailed;
        report.failure = std::move(socket.error());
        return report;
    }
    if (!address->secure) {
        report.outcome = Outcome::Plain;
        return report;
    }
    tls_test(*socket, *address, deadline, extra_trust, report);
    return report;
}

std::string link_report_text(const LinkReport& report) {
    using Outcome = LinkReport::Outcome;
    const std::string host = display_text(report.host);
    switch (report.outcome) {
    case Outcome::NoUrl:
        return "Aucune URL : indiquez l'URL WSS du service cloud.";
    case Outcome::NotUrl:
        return "URL non reconnue : elle doit commencer par wss:// (ou ws://) suivi du nom du serveur.";
    case Outcome::NoThread:
        return "Test impossible : pas de fil pour le faire.";
    case Outcome::LookupFailed:
        return "Échec à la recherche du nom « " + host + " » : " + network_failure_text(report.failure, report.limit) +
               ". Vérifiez l'URL et la connexion Internet.";
    case Outcome::ConnectFailed:
        return "Échec de la connexion à " + host + " (port " + std::to_string(report.port) +
               ") : " + network_failure_text(report.failure, report.limit) + ".";
    case Outcome::NoTlsLibrary:
        return "Échec : la bibliothèque TLS (GnuTLS, libgnutls.so.30) est absente de ce système.";
    case Outcome::TlsNotStarted:
        return "Échec : la bibliothèque TLS n'a pas pu démarrer.";
    case Outcome::HandshakeFailed:
        // An empty tls_error means the handshake ran out of time rather than failing with a
        // library error.
        return "Échec de la négociation TLS avec " + host + " : " +
               (report.tls_error.empty() ? limit_text(report.limit) : display_text(report.tls_error)) + ".";
    case Outcome::Plain:
        return "Joignable (connexion non chiffrée : ws://, sans certificat).";
    case Outcome::Trusted:
        return report.valid_until.empty() ? "Joignable (certificat valide)."
                                          : "Joignable (certificat valide jusqu'au " + report.valid_until + ").";
    case Outcome::Untrusted:
        // Untrusted leaves the switch for the final text, which names the problem, the end date
        // when known, and the driver's likely refusal.
        break;
    }
    return "Joignable, mais " + certificate_problem(report.certificate_status) +
           (report.valid_until.empty() ? std::string(".") : " (valable jusqu'au " + report.valid_until + ").") +
           " Le driver refusera sans doute cette connexion.";
}
