// How long one status probe takes: the median of 20 probes against a port nothing listens on, and against the
// stand-in driver answering /health and /check at once; with --host NAME, the median of 5 probes of that host
// (one whose name never resolves, say). Not a test: it asserts nothing and prints figures.

#include "driver/probe.hpp"
#include "standin_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr int rounds = 20;

double median_probe_ms(std::uint16_t port, bool expect_running, const char* host = "127.0.0.1", int rounds = ::rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const DriverStatus status = probe_driver(host, port);
        const auto end = std::chrono::steady_clock::now();
        if (status.running != expect_running)
            std::fprintf(stderr, "probe %d: unexpected running=%d\n", i, status.running);
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return rounds % 2 ? times[rounds / 2] : (times[rounds / 2 - 1] + times[rounds / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--host") {
        std::printf("probe, host %s: median %.2f ms over 5 probes\n", argv[2],
                    median_probe_ms(38917, false, argv[2], 5));
        return 0;
    }
    probe_driver("127.0.0.1", closed_port()); // one-time library set-up stays out of the figures
    std::printf("probe, nothing listening: median %.2f ms over %d probes\n", median_probe_ms(closed_port(), false),
                rounds);
    StandinDriver driver;
    std::printf("probe, stand-in driver:   median %.2f ms over %d probes\n", median_probe_ms(driver.port(), true),
                rounds);
    return 0;
}
