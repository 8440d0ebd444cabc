#pragma once

#include "driver/driver_status.hpp"

#include <cstdint>
#include <memory>
#include <string>

// libcurl, opened at run time (dlopen) instead of being linked: starting the program does not load it, nor the
// TLS, Kerberos and LDAP libraries it pulls in. A library that cannot be opened, or lacks one of the functions the
// probe calls, gives an empty HttpLibrary, with which every probe reports the driver as not running.
class HttpLibrary {
public:
    struct Functions;

    // Opens the named shared library and resolves the probe's functions. The library stays loaded.
    static HttpLibrary open(const char* name);
    // libcurl.so.4, opened by the first caller (the status poller's thread, before its first probe); a caller
    // arriving while it is being opened waits for it.
    static const HttpLibrary& shared();

    bool loaded() const { return functions_ != nullptr; }
    const Functions* functions() const { return functions_.get(); }

private:
    std::shared_ptr<const Functions> functions_;
};

// probe_driver with this library instead of the shared one.
DriverStatus probe_driver(const std::string& host, std::uint16_t port, const HttpLibrary& http);
