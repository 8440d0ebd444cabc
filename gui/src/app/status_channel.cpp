#include "app/status_channel.hpp"

#include "driver/launcher.hpp"
#include "driver/stopper.hpp"

#include <chrono>
#include <thread>

namespace {

// A host that names this machine: only there can the port's listener be looked up.
bool is_local(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]" || host == "0.0.0.0" ||
           host.starts_with("127.");
}

} // namespace

ProbeResult probe_address(const DriverAddress& address, pid_t likely) {
    ProbeResult result;
    result.started_at = std::chrono::steady_clock::now();
    result.address = address;
    result.status = probe_driver(address.host, address.port);
    if (result.status.running && is_local(address.host)) {
        result.listener = find_port_listener(address.port, likely);
        if (result.listener.kind == PortListener::OwnProcess) {
            DriverConfig config;
            config.driver_binary = address.driver_binary;
            result.listener_is_driver = runs_driver(result.listener.pid, config);
        }
    }
    return result;
}

void start_status_poller(DriverAddress address, StatusSender sender, AddressReceiver addresses,
                         std::function<void()> wake, std::chrono::milliseconds pause) {
    // Never joined: the thread ends with the process. A send after the window is gone fails and is ignored.
    std::thread([address = std::move(address), sender = std::move(sender), addresses = std::move(addresses),
                 wake = std::move(wake), pause]() mutable {
        pid_t listener = -1; // the last one found: looked at first next time
        for (;;) {
            ProbeResult result = probe_address(address, listener);
            listener = result.listener.pid;
            if (auto saved = addresses.take_latest()) {
                address = std::move(*saved); // this result is the old address's: probe the new one instead
                continue;
            }
            sender.send(std::move(result));
            if (wake)
                wake();
            if (auto saved = addresses.wait_latest(pause))
                address = std::move(*saved);
        }
    }).detach();
}
