#pragma once

#include "config/driver_config.hpp"
#include "driver/launcher.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"
#include "service/service.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How a stop went: the message, and whether a driver may still be running, so that nothing starts another.
struct StopOutcome : ActionOutcome {
    bool driver_remains = false;
    std::vector<pid_t> remaining; // the driver's processes still there at the limit
    bool nothing_found = false;   // no driver of this shop was running
};

// Kills and reaps the panel's own child and its process group (SIGKILL). Without one, sends SIGTERM to this shop's
// drivers (see search_driver_processes) and to every process they started. Either way it waits up to the stop
// limit (3 seconds) for them to be gone, and says which were stopped ("Driver arrêté (processus 1234).") or did not
// go, and which copies of the program elsewhere were left alone. `config` names the driver as it was started.
StopOutcome stop_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child,
                        const DriverTimings& timings = {});

// "Forcer l'arrêt": SIGKILL, through a pidfd, to each of these processes that is still this shop's driver (a driver
// deaf to SIGTERM, or suspended) and to what it started, then the same wait as a stop.
StopOutcome force_stop_driver(const DriverConfig& config, const std::vector<pid_t>& pids,
                              const DriverTimings& timings = {});
// Who holds the port, said for the message bar after a stop ("le processus 4321 (./driver), lancé par le processus
// 4300 (sh -c …)"): nothing when nobody listens on it.
std::optional<std::string> describe_port_holder(std::uint16_t port);

// Whether the process is suspended (SIGSTOP: state T in /proc).
bool process_frozen(pid_t pid);

// The file the launcher runs for `driver_binary`: an absolute path as it is; a relative one with a slash from
// the configuration directory, where the driver starts; a bare name (the default "vexora-driver" when empty) as
// the first executable file of that name along PATH.
std::filesystem::path driver_program_file(std::string_view driver_binary);

// The driver program's processes of the user: those whose program file is the driver program (the same device and
// inode, or the program's path marked deleted after an update replaced the file), and the interpreters running it
// as their script (the interpreter of its "#!" line, or the shell for a script without one). Of them, this shop's
// driver is one that runs in the configuration directory or listens on the configured port (itself, or a process
// it started: a wrapper script's real program); so is any process of the user's that listens on the configured port
// from the configuration directory, whatever its program (a wrapper that ran exec). The other copies (another
// folder, another port: another till's driver) are `spared`. Never the panel or its ancestors.
struct DriverProcesses {
    std::vector<pid_t> drivers; // this shop's, without the processes they started
    std::vector<pid_t> spared;
};
std::expected<DriverProcesses, Failure> search_driver_processes(const DriverConfig& config);
// This shop's drivers; the failure when /proc cannot be read.
std::expected<std::vector<pid_t>, Failure> find_driver_processes(const DriverConfig& config);

// Whether the process found listening on the configured port is this shop's driver: it runs the driver program,
// runs in the configuration directory, or was started by the driver program.
bool runs_driver(pid_t pid, const DriverConfig& config);

// While the user service's unit is active, the driver is the service's: the dashboard and the save stop and start
// it through systemctl --user. Asks the state now and keeps it in `service_state`; true when it is active.
bool driver_is_service(ServiceState& service_state);
// systemctl --user stop vexora-driver; on success `service_state` is asked again.
StopOutcome stop_service_driver(ServiceState& service_state);
