#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct HttpAnswer {
    int status = 0;
    std::string body;

    bool operator==(const HttpAnswer&) const = default;
};

// GET http://{host}:{port}{path}: HTTP/1.1 over a plain TCP socket, one request per connection ("Connection:
// close"), no proxy, no redirect, the body taken as sent (chunked transfer coding undone, nothing decompressed).
// `host` is a name or an IP address (IPv6 without brackets); each of its addresses is tried in turn. The whole
// request (resolving, connecting, sending, reading the whole answer) must end within `time_limit`, however slowly
// the answer trickles in. Nothing when it did not, when the answer is malformed or incomplete, or when its body
// is longer than `body_limit`.
std::optional<HttpAnswer> http_get(const std::string& host, std::uint16_t port, const std::string& path,
                                   std::chrono::milliseconds time_limit, std::size_t body_limit);
