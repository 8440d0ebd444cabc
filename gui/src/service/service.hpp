#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

enum class ServiceState { NotInstalled, Stopped, Running };

struct ServiceStateLook {
    std::string_view label;
    std::uint8_t r, g, b;
};

// "○ Non installé" grey, "⏸ Arrêté" amber, "● En cours" green.
ServiceStateLook service_state_look(ServiceState state);

// systemd/user/vexora-driver.service under user_config_home(); empty when there is no per-user configuration home.
std::filesystem::path service_unit_path();

// The unit's 13 lines; fails with a French message for a path the unit cannot hold (a line break).
std::expected<std::string, std::string> service_unit_text(const std::string& driver_binary,
                                                          const std::filesystem::path& config_directory);

std::expected<void, std::string> run_systemctl(const std::vector<std::string>& args);
ServiceState query_service_state();
// query_service_state on a thread of its own, started now; without a thread it runs at the first get().
std::future<ServiceState> start_service_query();
std::expected<void, std::string> install_service(const std::string& driver_binary,
                                                 const std::filesystem::path& config_directory);
std::expected<void, std::string> uninstall_service();
std::expected<void, std::string> start_service();
std::expected<void, std::string> stop_service();
