#pragma once

#include "driver/probe.hpp"
#include "platform/process.hpp"
#include "test_env.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Polls `done` every 20 ms until it holds or the deadline passes; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The stand-in driver running as a child of the test on 127.0.0.1 (or the DRIVER_HOST of `options`) and an
// ephemeral port, in a scratch working directory (so no config.json is read), its output in standin.log there.
// `options` are STANDIN_* variables. Killed and reaped when the object goes.
using StandinOptions = std::vector<std::pair<std::string, std::string>>;

class StandinDriver {
public:
    explicit StandinDriver(StandinOptions options = {}, const std::filesystem::path& program = STANDIN_DRIVER_PATH);
    ~StandinDriver();
    StandinDriver(const StandinDriver&) = delete;
    StandinDriver& operator=(const StandinDriver&) = delete;

    std::uint16_t port() const { return port_; }
    int pid() const { return child_.pid(); }
    // Everything it has printed so far.
    std::string output() const;

private:
    TempDir dir_;
    ChildProcess child_;
    std::uint16_t port_ = 0;
};

// How test failures show a status.
void PrintTo(const DriverStatus& status, std::ostream* out);

// How many of the stand-in's request lines in `output` contain `request` (such as "GET /health").
size_t count_requests(const std::string& output, const std::string& request);

// A port on 127.0.0.1 that nothing listens on (bound to find it free, then closed).
std::uint16_t closed_port();
