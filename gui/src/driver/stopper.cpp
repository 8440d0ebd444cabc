#include "driver/driver_control.hpp"
#include "platform/process_table.hpp"
#include "platform/system_text.hpp"
#include "service/service.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_program_name = "vexora-driver";

// A directory of PATH or a relative program path, as the child started in the configuration directory sees it.
fs::path from_driver_directory(const fs::path& path) {
    return path.is_absolute() ? path : config_dir() / path;
}

// What runs a script: the interpreter named by its "#!" line, or the shell for a text file without one.
struct Interpreter {
    std::optional<FileId> file;
    // Its name ("python3" of "#!/usr/bin/python3" or "#!/usr/bin/env python3"): an interpreter of that name that
    // PATH gives elsewhere (another installation of python3) runs the script just as well.
    std::string command_name;
};

// The first line of a "#!" script names its interpreter and at most one argument; "/usr/bin/env NAME" names it
// through PATH. Nothing for a binary program (an ELF file) or a file that cannot be read.
std::optional<Interpreter> interpreter_of(const fs::path& program) {
    std::ifstream in(program, std::ios::binary);
    char head[256] = {};
    in.read(head, sizeof head);
    const std::string_view text(head, static_cast<size_t>(in.gcount()));
    if (text.empty() || text.starts_with("\x7f"
                                         "ELF"))
        return std::nullopt;
    if (!text.starts_with("#!"))
        return Interpreter{file_id("/bin/sh"), "sh"};

    std::vector<std::string> words;
    const std::string_view line = text.substr(2, text.find('\n') - 2);
    for (size_t i = 0; i < line.size();) {
        const size_t start = line.find_first_not_of(" \t", i);
        if (start == std::string_view::npos)
            break;
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        words.emplace_back(line.substr(start, end - start));
        i = end;
    }
    if (words.empty())
        return std::nullopt;
    if (fs::path(words[0]).filename() != "env")
        return Interpreter{file_id(words[0]), fs::path(words[0]).filename().string()};
    // env's options ("-S", "-i") and variable settings come before the command.
    for (size_t i = 1; i < words.size(); ++i)
        if (!words[i].starts_with('-') && words[i].find('=') == std::string::npos)
            return Interpreter{file_id(driver_program_file(words[i])), words[i]};
    return std::nullopt;
}

// The script an interpreter runs: its first argument that is not an option. None when an option gives the
// program inline ("sh -c …", "python3 -c …", "-m module", "perl -e …").
std::optional<std::string> script_argument(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--")
            return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (arg.starts_with("--")) {
            if (arg == "--command" || arg.starts_with("--eval") || arg.starts_with("--print"))
                return std::nullopt;
            if (arg == "--check-hash-based-pycs")
                ++i; // its value follows
            continue;
        }
        // Python's options whose value is the next argument ("-W ignore", "-X dev"): that value is no script.
        if (arg == "-W" || arg == "-X") {
            ++i;
            continue;
        }
        if (arg.starts_with('-') && arg.size() > 1) {
            if (arg.find_first_of("ceEm", 1) != std::string::npos)
                return std::nullopt;
            continue;
        }
        return arg;
    }
    return std::nullopt;
}

// What makes a process the driver.
struct DriverIdentity {
    std::optional<FileId> program;
    std::string deleted_link;               // "/opt/d/driver (deleted)": the program file replaced since it started
    std::optional<Interpreter> interpreter; // for a script
};

DriverIdentity driver_identity(const DriverConfig& config) {
    const fs::path program = driver_program_file(config.driver_binary);
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(program, error);
    return {file_id(program), error ? std::string() : canonical.string() + " (deleted)", interpreter_of(program)};
}

bool is_driver(pid_t pid, const DriverIdentity& driver) {
    const auto executable = executable_id(pid);
    if (!executable)
        return false;
    if (driver.program && *executable == *driver.program)
        return true;
    if (!driver.deleted_link.empty() && executable_link(pid) == driver.deleted_link)
        return true;
    if (!driver.program || !driver.interpreter)
        return false;
    const std::vector<std::string> args = command_line(pid);
    // The interpreter's program file, or a program started under the interpreter's name.
    const bool interpreter = (driver.interpreter->file && *executable == *driver.interpreter->file) ||
                             (!args.empty() && fs::path(args[0]).filename() == driver.interpreter->command_name);
    if (!interpreter)
        return false;
    const auto script = script_argument(args);
    if (!script || script->empty())
        return false;
    const fs::path script_path =
        fs::path(*script).is_absolute() ? fs::path(*script) : working_directory_of(pid) / *script;
    return file_id(script_path) == driver.program;
}

std::string did_not_stop(const std::vector<pid_t>& pids) {
    std::string list;
    for (const pid_t pid : pids)
        list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return "Le driver (processus " + list + ") ne s'est pas arrêté.";
}

// Waits until the panel's own killed child has ended and reaps it; false when it is still there at the limit.
bool reap_within(ChildProcess& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto state = child.try_wait();
        if (!state || state->has_value()) // ended, or no longer ours to wait for
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (child.pidfd() >= 0) {
            pollfd entry{child.pidfd(), POLLIN, 0};
            (void)::poll(&entry, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

} // namespace

fs::path driver_program_file(std::string_view driver_binary) {
    const std::string name(driver_binary.empty() ? default_program_name : driver_binary);
    if (name.find('/') != std::string::npos)
        return from_driver_directory(name);
    // A bare name: the first executable file of that name along PATH, as the launcher's exec finds it.
    const char* path_variable = std::getenv("PATH");
    const std::string_view search = path_variable ? path_variable : "/bin:/usr/bin";
    for (size_t start = 0; start <= search.size();) {
        size_t end = search.find(':', start);
        if (end == std::string_view::npos)
            end = search.size();
        const std::string_view directory = search.substr(start, end - start);
        const fs::path candidate =
            from_driver_directory(directory.empty() ? fs::path(".") : fs::path(directory)) / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return from_driver_directory(name);
}

bool runs_driver(pid_t pid, const DriverConfig& config) {
    return is_driver(pid, driver_identity(config));
}

std::expected<std::vector<pid_t>, int> find_driver_processes(const DriverConfig& config) {
    const DriverIdentity driver = driver_identity(config);
    auto processes = own_user_processes();
    if (!processes)
        return std::unexpected(processes.error());
    std::erase_if(*processes, [&](pid_t pid) { return !is_driver(pid, driver); });
    return processes;
}

StopOutcome stop_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child,
                        const DriverTimings& timings) {
    std::optional<ChildProcess> child = std::move(driver_child);
    driver_child.reset();

    if (child) {
        // The driver leads a process group of its own (the launcher starts it in a session of its own): the group
        // goes with it, so a wrapper script's own children are stopped too. The group's id is the child's pid,
        // still the panel's until it is reaped.
        (void)::kill(-child->pid(), SIGKILL);
        if (child->kill()) {
            if (reap_within(*child, timings.stop_limit))
                return {{"Driver arrêté.", false}, false};
            // Still there: the panel keeps holding it, and a later stop tries again.
            const pid_t pid = child->pid();
            driver_child = std::move(child);
            return {{did_not_stop({pid}), true}, true, {pid}};
        }
        // Most likely it has ended already: reap it if so, so no zombie stays behind, and look for the driver.
        (void)child->try_wait();
        child.reset();
    }

    // Every process of the user that runs the driver program gets SIGTERM, through a pidfd opened before it is
    // checked, so the signal cannot reach a process that took over the id meanwhile.
    const DriverIdentity driver = driver_identity(config);
    auto processes = own_user_processes();
    if (!processes)
        return {{"Erreur arrêt : " + system_error_text(processes.error()), true}, true};
    std::vector<ProcessHandle> signalled;
    for (const pid_t pid : *processes) {
        if (!is_driver(pid, driver))
            continue;
        auto handle = ProcessHandle::open(pid);
        if (!handle || !is_driver(pid, driver))
            continue; // gone, or no longer the driver
        if (auto sent = handle->signal(SIGTERM); !sent) {
            if (sent.error() == ESRCH)
                continue;
            return {{"Erreur arrêt : " + system_error_text(sent.error()), true}, true};
        }
        signalled.push_back(std::move(*handle));
    }
    if (signalled.empty())
        return {{"Aucun processus driver trouvé à arrêter.", true}, false};
    // A driver that ignores SIGTERM, or is suspended, is still there at the limit: that is said, not hidden.
    if (const auto remaining = wait_until_ended(signalled, timings.stop_limit); !remaining.empty())
        return {{did_not_stop(remaining), true}, true, remaining};
    return {{"Driver arrêté.", false}, false};
}

StopOutcome force_stop_driver(const DriverConfig& config, const std::vector<pid_t>& pids,
                              const DriverTimings& timings) {
    const DriverIdentity driver = driver_identity(config);
    std::vector<ProcessHandle> killed;
    for (const pid_t pid : pids) {
        auto handle = ProcessHandle::open(pid);
        if (!handle || !is_driver(pid, driver))
            continue; // gone meanwhile, or its id now names another process
        if (auto sent = handle->signal(SIGKILL); !sent && sent.error() != ESRCH)
            return {{"Erreur arrêt : " + system_error_text(sent.error()), true}, true, pids};
        killed.push_back(std::move(*handle));
    }
    if (const auto remaining = wait_until_ended(killed, timings.stop_limit); !remaining.empty())
        return {{did_not_stop(remaining), true}, true, remaining};
    return {{"Driver arrêté (forcé).", false}, false};
}

bool process_frozen(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) S …": the state follows the last ')' (the name may hold one).
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

bool driver_is_service(ServiceState& service_state) {
    service_state = query_service_state();
    return service_state == ServiceState::Running;
}

StopOutcome stop_service_driver(ServiceState& service_state) {
    if (auto stopped = stop_service(); !stopped)
        return {{"Erreur arrêt : " + stopped.error(), true}, true};
    service_state = query_service_state();
    return {{"Service arrêté (systemctl --user stop vexora-driver).", false}, false};
}
