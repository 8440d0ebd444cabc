#pragma once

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

// One name lookup and one TCP connection to the URL's host: nothing when it connects, else the sentence for the
// message bar (« Le service cloud (host) ne répond pas : vérifiez la connexion Internet. »). Nothing for a text
// that is not a URL (the save's warnings say that).
std::optional<std::string> cloud_unreachable(std::string_view url, std::chrono::milliseconds limit = kCloudCheckLimit);

// "Tester la connexion": looks the host up, connects, and for a secure URL makes a TLS handshake with GnuTLS (opened
// with dlopen on the first test) and reads the server's certificate; nothing is sent but the handshake, so no key.
// One line in French: « Joignable (certificat valide jusqu'au 12/03/2027) », or the step that failed and why.
// `extra_trust`, when set, is a PEM file of certificates trusted beside the system's.
std::string test_cloud_link(std::string_view url, std::chrono::milliseconds limit = kCloudCheckLimit,
                            const std::filesystem::path& extra_trust = {});
