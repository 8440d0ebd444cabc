#pragma once

#include "config/driver_config.hpp"
#include "platform/serial_ports.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The known causes that keep the driver (the panel's own or the user service's) from starting, as they can be seen
// from here at once: the driver's port held by another program, the driver program missing, not allowed to run or
// on a disk mounted noexec, and (in local mode without mock) the serial device missing or not open to this user.
// Each check reads only local files and /proc: nothing here waits on the network.

// One cause, said as the message bar says it: what is wrong, then what to do.
struct StartProblem {
    enum Kind {
        ProgramMissing,
        ProgramIsFolder,
        ProgramNotExecutable,
        ProgramOnNoexecDisk,
        PortHeld,
        DriverRunning, // this shop's driver already listens on the port: nothing is to start, and that is no failure
        DeviceMissing,
        DeviceDenied,
    } kind;
    std::string cause;
    std::string remedy;

    // The cause and the remedy as one text: "cause remedy".
    std::string text() const;
};

// Where the checks look for what the system says of users and serial devices.
struct StartCheckSources {
    std::filesystem::path group_file = "/etc/group";
    // One entry per terminal; serial ones have a `device` link. The picker's place (VEXORA_PANEL_SYSFS honoured).
    std::filesystem::path tty_class = SerialSources::from_environment().tty_class;
    std::filesystem::path dev = "/dev";
};

// The first cause that holds for a start of `config.driver_binary` with these settings, checked in this order: the
// program, the port, the serial device. Nothing when none holds (which does not promise the start will work),
// and nothing for an empty program path, which the launcher refuses itself.
std::optional<StartProblem> find_start_problem(const DriverConfig& config, const StartCheckSources& sources = {});

// The message of a driver that ended at its start or soon after, explained: the message's first line, then the
// cause that holds now ("→ cause remedy"), then the driver's last log line ("→ Dernière ligne du log : « … »"),
// then the rest of the message. Either may be missing.
std::string explain_end(std::string_view message, const std::optional<StartProblem>& cause,
                        std::string_view last_log_line);

// The program as the launcher will run it, when the user may let it run: it exists, is a file the user owns, lacks
// the user's execute bit, and lies on a disk that allows programs. Nothing otherwise.
std::optional<std::filesystem::path> program_to_allow(const std::string& binary);
// « Autoriser son lancement »: sets the owner's execute bit of that program; the "stat" or "chmod" that failed.
std::expected<void, Failure> allow_program(const std::filesystem::path& program);
