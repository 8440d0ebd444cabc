#pragma once

#include "config/driver_config.hpp"

#include <filesystem>
#include <optional>
#include <string>

// The known causes that keep the panel's own driver from starting, as they can be seen from here at once: the
// driver's port held by another program, the driver program missing, not allowed to run or on a disk mounted
// noexec, and (in local mode without mock) the serial device missing or not open to this user. Each check reads
// only local files and /proc: nothing here waits on the network.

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
    std::filesystem::path tty_class = "/sys/class/tty"; // one entry per terminal; serial ones have a `device` link
    std::filesystem::path dev = "/dev";
};

// The first cause that holds for a start of `config.driver_binary` with these settings, checked in this order: the
// program, the port, the serial device. Nothing when none holds (which does not promise the start will work),
// and nothing for an empty program path, which the launcher refuses itself.
std::optional<StartProblem> find_start_problem(const DriverConfig& config, const StartCheckSources& sources = {});
