#pragma once

#include "platform/failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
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
// the answer trickles in. The failure names the step that failed and the host: "getaddrinfo" (Kind::Lookup, or
// ETIMEDOUT when no answer came in time), "connect", "send" or "recv" with their error number (ETIMEDOUT at the
// limit), or Kind::BadAnswer when the answer is malformed or incomplete, or its body longer than `body_limit`.
std::expected<HttpAnswer, Failure> http_get(const std::string& host, std::uint16_t port, const std::string& path,
                                            std::chrono::milliseconds time_limit, std::size_t body_limit);
