// How long one status probe takes: the median of 20 probes against a port nothing listens on, and against the
// stand-in driver answering /health and /check at once. Not a test: it asserts nothing and prints figures.

#include "driver/driver_status.hpp"
#include "standin_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int rounds = 20;

double median_probe_ms(std::uint16_t port, bool expect_running) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const DriverStatus status = probe_driver("127.0.0.1", port);
        const auto end = std::chrono::steady_clock::now();
        if (status.running != expect_running)
            std::fprintf(stderr, "probe %d: unexpected running=%d\n", i, status.running);
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return (times[rounds / 2 - 1] + times[rounds / 2]) / 2;
}

} // namespace

int main() {
    probe_driver("127.0.0.1", closed_port()); // one-time library set-up stays out of the figures
    std::printf("probe, nothing listening: median %.2f ms over %d probes\n", median_probe_ms(closed_port(), false),
                rounds);
    StandinDriver driver;
    std::printf("probe, stand-in driver:   median %.2f ms over %d probes\n", median_probe_ms(driver.port(), true),
                rounds);
    return 0;
}
