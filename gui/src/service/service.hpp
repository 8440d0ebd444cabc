#pragma once

#include "platform/failure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The user service as the panel shows it. Beside the three steady states: the state not yet read (start-up), and
// the unit on its way (starting, restarted by systemd after an end, stopping) or failed.
enum class ServiceState { NotInstalled, Stopped, Running, Reading, Starting, Restarting, Stopping, Failed };

// What the service manager says of the unit: its properties as `systemctl --user show` gives them.
struct UnitState {
    bool installed = false; // the unit file exists
    std::string load_state, active_state, sub_state, result;
    std::string unit_file_state; // "enabled" when the unit starts with the user's session
    std::uint32_t n_restarts = 0;
    int exec_main_code = 0; // CLD_EXITED (1), CLD_KILLED (2), CLD_DUMPED (3); 0 before any run
    int exec_main_status = 0;
    std::uint32_t main_pid = 0;
    bool operator==(const UnitState&) const = default;
};

ServiceState service_state_of(const UnitState& unit);
// The unit holds the driver, or is about to: active, starting, waiting to restart it, stopping or reloading. Start
// and stop then go through systemd, never beside it.
bool unit_holds_driver(const UnitState& unit);
// How the unit's last run ended ("tué par le signal 9 (Killed)", "terminé avec le code 3"); empty before any end.
std::string unit_end_text(const UnitState& unit);

// The properties in `systemctl show` form (NAME=value lines).
UnitState parse_unit_properties(std::string_view text, bool installed);
// The unit's state through `systemctl --user show`, within the time limit of every systemctl call.
UnitState read_unit_state();

// systemd/user/vexora-driver.service under user_config_home(); empty when there is no per-user configuration home.
std::filesystem::path service_unit_path();

// Why a path cannot go in the unit: it holds a line break, or the program's path holds a character systemd refuses
// in an executable (a quote, an apostrophe, a backslash, a control character).
enum class UnitRefusal : std::uint8_t { LineBreak, ProgramCharacters };

// The unit's 13 lines; refused for a path the unit cannot hold.
std::expected<std::string, UnitRefusal> service_unit_text(const std::string& driver_binary,
                                                          const std::filesystem::path& config_directory);

// A service action that failed: the step, and what failed in it.
struct ServiceFailure {
    enum class Step : std::uint8_t {
        Refused,   // a path the unit cannot hold: `refusal`
        Folder,    // the unit's folder could not be made (Failure::Kind::NoHome when there is no configuration home)
        Write,     // the unit could not be written
        Remove,    // the unit could not be removed
        Systemctl, // systemctl could not run, ran past its time limit ("wait", ETIMEDOUT) or failed (Kind::Exited)
    } step = Step::Systemctl;
    Failure failure;                              // all steps but Refused
    UnitRefusal refusal = UnitRefusal::LineBreak; // Refused
    std::vector<std::string> arguments;           // Systemctl: the call's arguments
};

// The failure as the message bar says it after "Erreur … : ": "systemctl a échoué (code Some(1))", "Écriture
// service : Est un dossier (os error 21)".
std::string service_failure_text(const ServiceFailure& failure);

// Every systemctl call ends within this limit (start and stop only queue their job: --no-block).
inline constexpr std::chrono::seconds kSystemctlTimeLimit{5};
std::expected<void, ServiceFailure> run_systemctl(const std::vector<std::string>& args);
ServiceState query_service_state();
std::expected<void, ServiceFailure> install_service(const std::string& driver_binary,
                                                    const std::filesystem::path& config_directory);
std::expected<void, ServiceFailure> uninstall_service();
// systemctl --user start (stop) --no-block vexora-driver: the job is queued, and the unit's progress is followed
// through its state.
std::expected<void, ServiceFailure> start_service();
std::expected<void, ServiceFailure> stop_service();
