#pragma once

#include "platform/failure.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The cloud service as the driver reaches it: the host and port of its WebSocket URL, looked at from here without
// the driver. Every function here may wait on the network: call them off the window's thread.

struct CloudAddress {
    std::string host; // a name or an IP address (IPv6 without brackets)
    std::uint16_t port = 0;
    bool secure = false; // wss:// or https://: TLS
};

// The host and port of a ws://, wss://, http:// or https:// URL (the scheme's port when none is written); nothing
// when the text is not such a URL.
std::optional<CloudAddress> cloud_address(std::string_view url);

// The longest the checks below take, name lookup included.
inline constexpr std::chrono::milliseconds kCloudCheckLimit{3000};

// One name lookup and one TCP connection to the URL's host: nothing when it connects, else the failure of the lookup
// or of the connection (its object is the host). Nothing for a text that is not a URL (the save's warnings say that).
std::optional<Failure> cloud_unreachable(std::string_view url, std::chrono::milliseconds limit = kCloudCheckLimit);

// The sentence for the message bar: « Le service cloud (host) ne répond pas : vérifiez la connexion Internet. »
std::string cloud_unreachable_text(const Failure& failure);

// What "Tester la connexion" found: how far it got, and what stopped it.
struct LinkReport {
    enum class Outcome : std::uint8_t {
        NoUrl,           // the URL is empty
        NotUrl,          // the text is no ws://, wss://, http:// or https:// URL
        NoThread,        // no thread to run the test on
        LookupFailed,    // `failure`: getaddrinfo's (ETIMEDOUT at the limit)
        ConnectFailed,   // `failure`: the last address's connection (ETIMEDOUT at the limit)
        NoTlsLibrary,    // GnuTLS is not installed
        TlsNotStarted,   // GnuTLS could not set up a session
        HandshakeFailed, // `tls_error`: GnuTLS's own words; empty when the limit came first
        Plain,           // reachable over ws://: no certificate to check
        Trusted,         // reachable, the certificate is valid
        Untrusted,       // reachable, but `certificate_status` (GnuTLS's verification bits) says what is wrong
    } outcome = Outcome::NoUrl;
    std::string host;
    std::uint16_t port = 0;
    std::chrono::milliseconds limit{0};
    Failure failure;
    std::string tls_error;
    unsigned int certificate_status = 0;
    std::string valid_until; // the certificate's last day, "12/03/2027"; empty when it could not be read
};

// "Tester la connexion": looks the host up, connects, and for a secure URL makes a TLS handshake with GnuTLS (opened
// with dlopen on the first test) and reads the server's certificate; nothing is sent but the handshake, so no key.
// `extra_trust`, when set, is a PEM file of certificates trusted beside the system's.
LinkReport test_cloud_link(std::string_view url, std::chrono::milliseconds limit = kCloudCheckLimit,
                           const std::filesystem::path& extra_trust = {});

// The report in one French line: « Joignable (certificat valide jusqu'au 12/03/2027). », or the step that failed and
// why.
std::string link_report_text(const LinkReport& report);
