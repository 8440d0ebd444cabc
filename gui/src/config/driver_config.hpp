#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The service's environment file text (NAME=value lines, each ended by a line feed).
std::string render_env(const DriverConfig& config);

// Writes config.json then .env in config_dir(), both 0600. The error is the system error text.
std::expected<void, std::string> save_config(const DriverConfig& config);
