#pragma once

// A TCP connection to a host by name or address, within a deadline: the HTTP client's and the cloud link's way in.
#include "platform/failure.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <netdb.h>
#include <string>

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The host's addresses, found before the deadline. A numeric address needs no lookup. A name is looked up on a
// thread of its own, which the caller stops waiting for at the deadline (a DNS server that never answers keeps only
// that thread, until the resolver's own time limit ends it). A failure is "getaddrinfo" on the host: the resolver's
// code (Failure::Kind::Lookup), its errno (EAI_SYSTEM), ETIMEDOUT at the deadline, or no thread to ask on.
std::expected<AddressList, Failure> resolve_host(const std::string& host, std::uint16_t port,
                                                 std::chrono::steady_clock::time_point deadline);

// A connected non-blocking socket to the first of the addresses that answers before the deadline; else the failure
// of the last one tried ("socket", "connect", "getsockopt" on the host; "connect" with ETIMEDOUT at the deadline).
std::expected<UniqueFd, Failure> connect_first(const addrinfo* addresses, const std::string& host,
                                               std::chrono::steady_clock::time_point deadline);
