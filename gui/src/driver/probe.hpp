#pragma once

#include <cstdint>
#include <string>

// The driver's live state as one probe found it.
struct DriverStatus {
    bool running = false;      // /health answered with a success status
    std::string version;       // "version" of the /health answer, empty when not reported
    bool mock = false;         // the driver simulates the device
    bool device_ready = false; // /check reported "Ready"

    bool operator==(const DriverStatus&) const = default;
};

// Asks the driver's HTTP server at http://host:port ("/health", then "/check"), each request within 800 ms;
// every failure folds into the result. A body over 64 KiB, or JSON nested deeper than 16 levels, is not an answer.
DriverStatus probe_driver(const std::string& host, std::uint16_t port);
