#include "driver/stopper.hpp"
#include "platform/files.hpp"
#include "platform/port_owner.hpp"
#include "platform/process_table.hpp"
#include "platform/system_text.hpp"
#include "service/service.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_program_name = "vexora-driver";
const std::string kNothingFound = "Aucun processus driver trouvé à arrêter.";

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

std::string pid_list(const std::vector<pid_t>& pids) {
    std::string list;
    for (const pid_t pid : pids)
        list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return list;
}

std::string did_not_stop(const std::vector<pid_t>& pids) {
    return "Le driver (processus " + pid_list(pids) + ") ne s'est pas arrêté.";
}

std::string stopped_message(const std::vector<pid_t>& pids) {
    return "Driver arrêté (processus " + pid_list(pids) + ").";
}

// When the process started (clock ticks since boot, /proc/PID/stat's 22nd field): with the pid, it names one
// process for good.
std::optional<unsigned long long> start_time_of(pid_t pid) {
    const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    // After the name: state (3rd field) … starttime (22nd).
    for (int index = 3; index < 22 && (fields >> field); ++index) {
    }
    unsigned long long start = 0;
    if (!(fields >> start))
        return std::nullopt;
    return start;
}

// The user's processes as one look at /proc saw them: each one's parent, group and start time.
struct ProcessTree {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, pid_t> group;
    std::map<pid_t, std::optional<unsigned long long>> started;

    static std::expected<ProcessTree, Failure> read() {
        auto processes = own_user_processes();
        if (!processes)
            return std::unexpected(processes.error());
        ProcessTree tree;
        for (const pid_t pid : *processes) {
            tree.parent[pid] = parent_of(pid);
            tree.group[pid] = ::getpgid(pid);
            tree.started[pid] = start_time_of(pid);
        }
        return tree;
    }

    // The roots and everything they started: their descendants, and the members of a group one of them leads (a
    // child whose parent has already gone).
    std::vector<pid_t> with_their_processes(const std::vector<pid_t>& roots) const {
        std::set<pid_t> members(roots.begin(), roots.end());
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [pid, up] : parent)
                if (!members.contains(pid) &&
                    (members.contains(up) || (std::ranges::find(roots, group.at(pid)) != roots.end())))
                    grew = members.insert(pid).second || grew;
        }
        // The roots first, in their order, so that the driver hears first.
        std::vector<pid_t> ordered = roots;
        for (const pid_t pid : members)
            if (std::ranges::find(roots, pid) == roots.end())
                ordered.push_back(pid);
        return ordered;
    }

    // The first of `roots` the process descends from (itself included); -1 for none.
    pid_t root_of(pid_t pid, const std::vector<pid_t>& roots) const {
        for (int depth = 0; depth < 64 && pid > 0; ++depth) {
            if (std::ranges::find(roots, pid) != roots.end())
                return pid;
            const auto up = parent.find(pid);
            if (up == parent.end())
                break;
            pid = up->second;
        }
        return -1;
    }
};

// The driver's processes by the shop's rule, from one look at the user's processes.
struct Search {
    ProcessTree tree;
    DriverProcesses found;
};

std::expected<Search, Failure> search(const DriverConfig& config, const DriverIdentity& driver) {
    auto tree = ProcessTree::read();
    if (!tree)
        return std::unexpected(tree.error());
    const std::optional<FileId> directory = file_id(config_dir());
    const auto in_directory = [&](pid_t pid) { return directory && file_id(working_directory_of(pid)) == directory; };
    std::set<pid_t> programs; // the driver program's processes, this shop's or not
    for (const auto& [pid, parent] : tree->parent)
        if (is_driver(pid, driver))
            programs.insert(pid);
    std::set<pid_t> shop;
    for (const pid_t pid : programs)
        if (in_directory(pid))
            shop.insert(pid);
    for (const pid_t pid : port_listeners(config.driver_port)) {
        if (!tree->parent.contains(pid))
            continue; // the panel itself, or gone
        // The program on the configured port; any process listening there from the configuration directory (a
        // wrapper that ran exec); or a process the driver program started (a wrapper's real program).
        if (programs.contains(pid) || in_directory(pid)) {
            shop.insert(pid);
            continue;
        }
        pid_t up = tree->parent.at(pid);
        for (int depth = 0; depth < 64 && tree->parent.contains(up); ++depth, up = tree->parent.at(up))
            if (programs.contains(up)) {
                shop.insert(up);
                break;
            }
    }
    // A process the shop's driver started (a wrapper's child) is stopped with it, not as a driver of its own.
    Search result{std::move(*tree), {}};
    std::vector<pid_t> roots;
    for (const pid_t pid : shop) {
        bool below_another = false;
        pid_t up = result.tree.parent.at(pid);
        // Bounded: a look at /proc is no snapshot, a reused id could make the parents seem to loop.
        for (int depth = 0; depth < 64 && result.tree.parent.contains(up); ++depth, up = result.tree.parent.at(up))
            if (shop.contains(up)) {
                below_another = true;
                break;
            }
        if (!below_another)
            roots.push_back(pid);
    }
    result.found.drivers = roots;
    for (const pid_t pid : programs)
        if (!shop.contains(pid) && result.tree.root_of(pid, roots) < 0)
            result.found.spared.push_back(pid);
    return result;
}

// "Une autre copie du driver (processus 812, dossier /srv/caisse2) n'a pas été touchée …": one line each.
std::string spared_lines(const std::vector<pid_t>& spared, std::uint16_t port) {
    std::string lines;
    for (const pid_t pid : spared) {
        std::error_code error;
        const fs::path folder = fs::read_symlink(working_directory_of(pid), error);
        lines += "\nUne autre copie du driver (processus " + std::to_string(pid) + ", dossier " +
                 (error ? std::string("inconnu") : display_text(folder.string())) +
                 ") n'a pas été touchée : elle ne tourne pas dans le dossier de configuration et n'écoute pas sur "
                 "le port " +
                 std::to_string(port) + ".";
    }
    return lines;
}

// Sends the signal to each process through a pidfd, opened and then checked to be the process the look at /proc saw
// (its start time unchanged), so the signal cannot reach a process that took over the id meanwhile. The handles of
// those signalled, or the failure of a signal that failed for another reason than the process being gone.
std::expected<std::vector<ProcessHandle>, Failure> signal_each(const std::vector<pid_t>& pids, const ProcessTree& tree,
                                                               int sig) {
    std::vector<ProcessHandle> signalled;
    for (const pid_t pid : pids) {
        const auto seen = tree.started.find(pid);
        if (seen == tree.started.end() || !seen->second)
            continue;
        auto handle = ProcessHandle::open(pid);
        if (!handle || start_time_of(pid) != seen->second)
            continue; // gone, or its id now names another process
        if (auto sent = handle->signal(sig); !sent) {
            if (sent.error().is(ESRCH))
                continue;
            return std::unexpected(sent.error());
        }
        signalled.push_back(std::move(*handle));
    }
    return signalled;
}

// Of the processes still there at the limit: the drivers, and a process one of them started only when its driver
// has gone (it would be stopped with its driver otherwise).
std::vector<pid_t> still_there(const std::vector<pid_t>& remaining, const std::vector<pid_t>& roots,
                               const ProcessTree& tree) {
    std::vector<pid_t> shown;
    for (const pid_t pid : remaining) {
        const pid_t root = tree.root_of(pid, roots);
        if (root == pid || root < 0 || std::ranges::find(remaining, root) == remaining.end())
            shown.push_back(pid);
    }
    return shown;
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
    const DriverIdentity driver = driver_identity(config);
    if (is_driver(pid, driver))
        return true;
    const std::optional<FileId> directory = file_id(config_dir());
    if (directory && file_id(working_directory_of(pid)) == directory)
        return true;
    pid_t up = parent_of(pid);
    for (int depth = 0; up > 1 && depth < 64; ++depth, up = parent_of(up))
        if (is_driver(up, driver))
            return true;
    return false;
}

std::expected<DriverProcesses, Failure> search_driver_processes(const DriverConfig& config) {
    auto found = search(config, driver_identity(config));
    if (!found)
        return std::unexpected(found.error());
    return std::move(found->found);
}

std::expected<std::vector<pid_t>, Failure> find_driver_processes(const DriverConfig& config) {
    auto found = search_driver_processes(config);
    if (!found)
        return std::unexpected(found.error());
    return std::move(found->drivers);
}

StopOutcome stop_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child,
                        const DriverTimings& timings) {
    std::optional<ChildProcess> child = std::move(driver_child);
    driver_child.reset();

    if (child) {
        // The driver leads a process group of its own (the launcher starts it in a session of its own): the group
        // goes with it, so a wrapper script's own children are stopped too. The group's id is the child's pid,
        // still the panel's until it is reaped.
        const pid_t pid = child->pid();
        (void)::kill(-pid, SIGKILL);
        if (child->kill()) {
            if (reap_within(*child, timings.stop_limit))
                return {{stopped_message({pid}), false}, false};
            // Still there: the panel keeps holding it, and a later stop tries again.
            driver_child = std::move(child);
            return {{did_not_stop({pid}), true}, true, {pid}};
        }
        // Most likely it has ended already: reap it if so, so no zombie stays behind, and look for the driver.
        (void)child->try_wait();
        child.reset();
    }

    // This shop's drivers and what they started get SIGTERM; the program's other copies are left alone.
    auto found = search(config, driver_identity(config));
    if (!found)
        return {{"Erreur arrêt : " + failure_text(found.error()), true}, true};
    const std::vector<pid_t>& drivers = found->found.drivers;
    const std::string spared = spared_lines(found->found.spared, config.driver_port);
    if (drivers.empty()) {
        StopOutcome none{{kNothingFound + spared, true}, false};
        none.nothing_found = true;
        return none;
    }
    auto signalled = signal_each(found->tree.with_their_processes(drivers), found->tree, SIGTERM);
    if (!signalled)
        return {{"Erreur arrêt : " + failure_text(signalled.error()), true}, true};
    if (signalled->empty()) { // all gone between the look and the signal
        StopOutcome none{{kNothingFound + spared, true}, false};
        none.nothing_found = true;
        return none;
    }
    // A driver that ignores SIGTERM, or is suspended, is still there at the limit: that is said, not hidden.
    if (const auto remaining = still_there(wait_until_ended(*signalled, timings.stop_limit), drivers, found->tree);
        !remaining.empty())
        return {{did_not_stop(remaining) + spared, true}, true, remaining};
    return {{stopped_message(drivers) + spared, false}, false};
}

StopOutcome force_stop_driver(const DriverConfig& config, const std::vector<pid_t>& pids,
                              const DriverTimings& timings) {
    // Only what is still this shop's driver, or one of its processes whose driver has gone, with what it started.
    const DriverIdentity driver = driver_identity(config);
    auto found = search(config, driver);
    if (!found)
        return {{"Erreur arrêt : " + failure_text(found.error()), true}, true, pids};
    const std::vector<pid_t> all = found->tree.with_their_processes(found->found.drivers);
    const std::optional<FileId> directory = file_id(config_dir());
    std::vector<pid_t> roots;
    for (const pid_t pid : pids)
        if (std::ranges::find(all, pid) != all.end() || is_driver(pid, driver) ||
            (directory && file_id(working_directory_of(pid)) == directory))
            roots.push_back(pid);
    auto killed = signal_each(found->tree.with_their_processes(roots), found->tree, SIGKILL);
    if (!killed)
        return {{"Erreur arrêt : " + failure_text(killed.error()), true}, true, pids};
    if (const auto remaining = wait_until_ended(*killed, timings.stop_limit); !remaining.empty())
        return {{did_not_stop(remaining), true}, true, remaining};
    return {{"Driver arrêté (forcé).", false}, false};
}

std::optional<std::string> describe_port_holder(std::uint16_t port) {
    if (!port_has_listener(port))
        return std::nullopt;
    const PortListener listener = find_port_listener(port);
    if (listener.kind != PortListener::OwnProcess)
        return "un processus que le panneau ne peut pas voir (d'un autre compte)";
    const auto described = [](pid_t pid) {
        std::string words;
        for (const std::string& arg : command_line(pid))
            words += (words.empty() ? "" : " ") + arg;
        if (words.size() > 120)
            words = words.substr(0, 117) + "…";
        return "le processus " + std::to_string(pid) + (words.empty() ? "" : " (" + display_text(words) + ")");
    };
    const pid_t parent = parent_of(listener.pid);
    return described(listener.pid) + (parent > 0 ? ", lancé par " + described(parent) : "");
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
        return {{"Erreur arrêt : " + service_failure_text(stopped.error()), true}, true};
    service_state = query_service_state();
    return {{"Service arrêté (systemctl --user stop vexora-driver).", false}, false};
}
