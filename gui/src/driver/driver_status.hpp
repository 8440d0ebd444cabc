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

// Asks the driver's HTTP server at http://host:port; every failure folds into the result. Uses libcurl as
// HttpLibrary::shared() opens it (driver/http_library.hpp), waiting for it when another thread is opening it.
DriverStatus probe_driver(const std::string& host, std::uint16_t port);
