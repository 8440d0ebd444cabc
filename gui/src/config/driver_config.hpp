#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the driver is to be run. Field order is the key order of config.json.
struct DriverConfig {
    std::string driver_binary;
    std::string device_port;
    std::string device_vid = "03EB";
    std::string device_pid = "6119";
    std::uint32_t device_baud = 115200;
    std::string driver_host = "127.0.0.1";
    std::uint16_t driver_port = 38917;
    bool mcf_mock = false;
    std::string driver_mode = "local";
    std::string wss_url;
    std::string api_key;

    bool operator==(const DriverConfig&) const = default;
};

// The per-user configuration directory (…/norvik-driver), created on demand; never fails.
std::filesystem::path config_dir();

// The record in config.json, or the defaults when anything is wrong with it. Never writes.
DriverConfig load_config();

// Strict reading of config.json's text: every key present once, exact types and ranges.
std::optional<DriverConfig> parse_config(std::string_view text);

// config.json's exact text (two-space indent, no final line break).
std::string render_config(const DriverConfig& config);

// The variables the environment file gives the service, in file order, with their values as stored.
std::vector<std::pair<std::string, std::string>> env_entries(const DriverConfig& config);

// The service's environment file text (NAME=value lines, each ended by a line feed). A value the service manager
// would read differently is written in its double-quoted form; one that no form carries (a line break, a NUL,
// text it does not take as UTF-8) is refused with a message naming the variable.
std::expected<std::string, std::string> render_env(const DriverConfig& config);

// Writes config.json then .env in config_dir(), both 0600; a value .env cannot carry is refused before either file
// is written. The error is the refusal or the system error text.
std::expected<void, std::string> save_config(const DriverConfig& config);
