#include "config/driver_config.hpp"

// The service manager reads this file (EnvironmentFile=): values go in as typed, without quotes or escapes.
std::string render_env(const DriverConfig& config) {
    std::string text;
    auto line = [&](std::string_view name, std::string_view value) {
        text.append(name).append("=").append(value).append("\n");
    };
    if (!config.device_port.empty())
        line("DEVICE_PORT", config.device_port);
    line("DEVICE_VID", config.device_vid);
    line("DEVICE_PID", config.device_pid);
    line("DEVICE_BAUD", std::to_string(config.device_baud));
    line("DRIVER_HOST", config.driver_host);
    line("DRIVER_PORT", std::to_string(config.driver_port));
    line("MCF_MOCK", config.mcf_mock ? "true" : "false");
    line("DRIVER_MODE", config.driver_mode);
    // Written whenever set, in local mode too: the cloud settings survive a switch back and forth.
    if (!config.wss_url.empty())
        line("DRIVER_WSS_URL", config.wss_url);
    if (!config.api_key.empty())
        line("DRIVER_API_KEY", config.api_key);
    return text;
}
