/*
 * Manages the driver as a systemd user service: it builds the unit file, installs or removes it
 * under the configuration home, drives the unit through systemctl with a time limit, and reads its
 * state back. service_unit_text escapes each path for the key that holds it and refuses paths
 * systemd would not load. install_service writes the unit atomically, reloads systemd and then
 * enables the unit, in that order. read_unit_state parses the output of `systemctl show` into a
 * UnitState, which service_state_of and unit_end_text turn into the panel's state and end reason.
 * service_failure_text puts each failure, tagged with its step, into French.
 */
#include "service/service.hpp"

#include "platform/exit_watch.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "platform/user_paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::string_view service_name = "vexora-driver";
constexpr std::string_view unit_file_name = "vexora-driver.service";

constexpr std::string_view folder_failed = "Impossible de créer le répertoire systemd : ";

// "/" between the parts unless the left one is empty or already ends with one.
std::string join(std::string left, std::string_view right) {
    // Example: join("/a", ".env") and join("/a/", ".env") both give "/a/.env", while join("",
    // ".env") gives ".env".
    if (!left.empty() && !left.ends_with('/'))
        left += '/';
    left += right;
    return left;
}

// Unicode white space, as UTF-8.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_white_space(std::string_view text) {
    // Passes repeat until one removes nothing, since removing one sequence can uncover another at
    // either end; a text made only of white space ends empty.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::string_view space : white_space) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, so `from` must be a single-byte character, as the '%' and '$' passed
    // here are.
    for (char c : text) {
        if (c == from)
            out += to;
        else
            out += c;
    }
    return out;
}

bool has_line_break(std::string_view text) {
    // A line break in a value would end that key's line in the unit file and start a new one.
    return text.find_first_of("\n\r") != std::string_view::npos;
}

// systemd refuses to load a unit whose executable holds a quote, an apostrophe, a backslash or a control character,
// however the word is quoted ("Executable name contains special characters").
bool systemd_refuses_executable(std::string_view path) {
    for (char c : path) {
        // The cast keeps bytes from 0x80 up, which are parts of UTF-8 characters, from being taken
        // as control characters below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

// One word of ExecStart=. systemd expands "%" specifiers in every value, so "%" is doubled; it splits the command
// line at white space (and a lone ";" separates commands), so such a path goes in double quotes. Quotes and
// backslashes need no escaping here: systemd_refuses_executable keeps them out.
std::string exec_word(std::string_view text) {
    const std::string value = replace_all(text, '%', "%%");
    // Example: "/opt/my dir/drv" becomes "\"/opt/my dir/drv\"" with its quotes, while
    // "/opt/100%/drv" becomes "/opt/100%%/drv" with none.
    if (value.find_first_of(" ;") == std::string::npos)
        return value;
    return '"' + value + '"';
}

// systemd expands "$NAME" in the arguments it passes, argv[0] included, but never in the executable it runs, so a
// doubled "$" there would name another file. A path with "$" is therefore given twice: the "@" form runs the first
// word as written and passes the second, with "$" doubled, as argv[0].
std::string exec_start_value(std::string_view driver_binary) {
    if (driver_binary.find('$') == std::string_view::npos)
        return exec_word(driver_binary);
    // Example: "/opt/a$b" gives "@/opt/a$b /opt/a$$b".
    return '@' + exec_word(driver_binary) + ' ' + exec_word(replace_all(driver_binary, '$', "$$"));
}

// EnvironmentFile= names a glob pattern: "*", "?", "[" and the backslash get a backslash before them, so that the
// path matches only itself.
std::string glob_literal(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // Example: "/cfg/[x]/.env" becomes "/cfg/\[x]/.env".
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::filesystem::path service_unit_path() {
    const auto home = user_config_home();
    if (!home)
        return {};
    return *home / "systemd/user" / unit_file_name;
}

std::expected<std::string, UnitRefusal> service_unit_text(const std::string& driver_binary,
                                                          const std::filesystem::path& config_directory) {
    // The checks below look at the directory as display_text returns it, which is also the text
    // written into the unit.
    const std::string directory = display_text(config_directory.string());
    const std::string environment_file = join(directory, ".env");
    // Both values are checked for line breaks, but only the program path is held to the executable
    // rule.
    if (has_line_break(driver_binary) || has_line_break(directory))
        return std::unexpected(UnitRefusal::LineBreak);
    if (systemd_refuses_executable(driver_binary))
        return std::unexpected(UnitRefusal::ProgramCharacters);

    std::string text = "[Unit]\n"
                       "Description=Vexora Driver\n"
                       "After=network.target\n"
                       "\n"
                       "[Service]\n";
    text += "ExecStart=" + exec_start_value(driver_binary) + "\n";
    // Neither takes quotes or "$": the specifiers need escaping, and the environment file's glob characters.
    text += "WorkingDirectory=" + replace_all(directory, '%', "%%") + "\n";
    // The "-" prefix lets the unit start when the environment file does not exist.
    text += "EnvironmentFile=-" + replace_all(glob_literal(environment_file), '%', "%%") + "\n";
    // With Restart=always, systemd starts the driver again 5 s after it ends, however it ended;
    // that wait shows as the "auto-restart" sub state that service_state_of reads.
    text += "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n";
    return text;
}

std::string service_failure_text(const ServiceFailure& failure) {
    const Failure& cause = failure.failure;
    switch (failure.step) {
    case ServiceFailure::Step::Refused:
        // A refusal carries its reason in `refusal`, and `failure` is left empty.
        if (failure.refusal == UnitRefusal::LineBreak)
            return "Chemin invalide : le chemin contient un saut de ligne.";
        return "Chemin invalide : systemd refuse un programme dont le chemin contient un guillemet, une apostrophe, "
               "une barre oblique inverse ou un caractère de contrôle.";
    case ServiceFailure::Step::Folder:
        if (cause.kind == Failure::Kind::NoHome)
            return std::string(folder_failed) +
                   "ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu, et la base des utilisateurs ne donne pas de "
                   "répertoire personnel.";
        return std::string(folder_failed) + failure_text(cause);
    case ServiceFailure::Step::Write:
        return "Écriture service : " + failure_text(cause);
    case ServiceFailure::Step::Remove:
        return "Suppression service : " + failure_text(cause);
    case ServiceFailure::Step::Systemctl:
        break;
    }
    // Systemctl failures and any step value outside the enum end up here: a timeout is reported
    // with the time limit, an exit status without the "systemctl: " prefix, and anything else with
    // it.
    if (cause.is(ETIMEDOUT))
        return "systemctl n'a pas répondu en " + std::to_string(kSystemctlTimeLimit.count()) + " s (arrêté)";
    if (cause.kind == Failure::Kind::Exited)
        return failure_text(cause);
    return "systemctl: " + failure_text(cause);
}

std::expected<void, ServiceFailure> run_systemctl(const std::vector<std::string>& args) {
    const auto failed = [&](Failure cause) {
        return std::unexpected(
            ServiceFailure{.step = ServiceFailure::Step::Systemctl, .failure = std::move(cause), .arguments = args});
    };
    // An error here means systemctl could not be run or went past the time limit; otherwise the
    // result holds its wait status.
    const auto status = run_command("systemctl", args, kSystemctlTimeLimit);
    if (!status)
        return failed(status.error());
    // Only a normal exit with code 0 succeeds; a nonzero code or a signal becomes an Exited
    // failure carrying the raw wait status.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return {};
    return failed(
        Failure{.call = "systemctl", .object = "systemctl", .kind = Failure::Kind::Exited, .wait_status = *status});
}

ServiceState service_state_of(const UnitState& unit) {
    if (!unit.installed)
        return ServiceState::NotInstalled;
    const std::string& active = unit.active_state;
    // "reloading" counts as running because the service stays up; "inactive" and any state not
    // listed here give Stopped.
    if (active == "active" || active == "reloading")
        return ServiceState::Running;
    if (active == "activating")
        return unit.sub_state == "auto-restart" ? ServiceState::Restarting : ServiceState::Starting;
    if (active == "deactivating")
        return ServiceState::Stopping;
    if (active == "failed")
        return ServiceState::Failed;
    return ServiceState::Stopped;
}

bool unit_holds_driver(const UnitState& unit) {
    const ServiceState state = service_state_of(unit);
    // These are the states in which a driver process runs or may be about to run under the unit;
    // Failed, Stopped and NotInstalled hold none.
    return state == ServiceState::Running || state == ServiceState::Starting || state == ServiceState::Restarting ||
           state == ServiceState::Stopping;
}

std::string unit_end_text(const UnitState& unit) {
    // The wait status the code and status stand for, in the words used for the panel's own child.
    switch (unit.exec_main_code) {
    case 1: // CLD_EXITED
        // The exit code is moved into bits 8 to 15 of a wait status, so exit code 3 becomes 0x300.
        return exit_reason_text((unit.exec_main_status & 0xff) << 8);
    case 2: // CLD_KILLED
    case 3: // CLD_DUMPED
        // For a killed or dumped process the status is the signal number, kept in the low 7 bits
        // as a wait status has it.
        return exit_reason_text(unit.exec_main_status & 0x7f);
    default:
        // Any other code gives an empty text.
        return {};
    }
}

UnitState parse_unit_properties(std::string_view text, bool installed) {
    UnitState unit;
    unit.installed = installed;
    auto number = [](std::string_view value) {
        // Accepts digits only: any other character, a sign included, gives 0, as does an empty
        // value; the cap at 2^32 keeps n * 10 from overflowing.
        long long n = 0;
        for (char c : value) {
            if (c < '0' || c > '9')
                return 0LL;
            n = std::min(n * 10 + (c - '0'), 1LL << 32);
        }
        return n;
    };
    while (!text.empty()) {
        // Lines end at '\n'; the last one may have none, and taking the minimum with the size
        // turns npos into the text's end.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // end + 1 skips the newline, and the minimum keeps the step inside the text on the last
        // line.
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t equals = line.find('=');
        // Lines without '=' are skipped; only the first '=' splits a line, so a value may itself
        // contain '='.
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, equals);
        const std::string value = display_text(std::string(trim_white_space(line.substr(equals + 1))));
        if (name == "LoadState")
            unit.load_state = value;
        else if (name == "ActiveState")
            unit.active_state = value;
        else if (name == "SubState")
            unit.sub_state = value;
        else if (name == "Result")
            unit.result = value;
        else if (name == "NRestarts")
            unit.n_restarts = static_cast<std::uint32_t>(number(value));
        else if (name == "ExecMainCode")
            unit.exec_main_code = static_cast<int>(number(value));
        else if (name == "ExecMainStatus")
            unit.exec_main_status = static_cast<int>(number(value));
        else if (name == "MainPID")
            unit.main_pid = static_cast<std::uint32_t>(number(value));
    }
    // When no ActiveState line was read (as after a failed systemctl, which gives empty text), the
    // unit reads as inactive and service_state_of gives Stopped.
    if (unit.active_state.empty())
        unit.active_state = "inactive";
    return unit;
}

UnitState read_unit_state() {
    struct stat info {};
    // "Installed" means the unit file exists in the configuration home; without it, a default
    // UnitState is returned and systemctl is never run.
    const bool installed = ::stat(service_unit_path().c_str(), &info) == 0;
    if (!installed)
        return UnitState{};
    const auto result = run_command_capture(
        "systemctl",
        {"--user", "show", std::string(service_name),
         "--property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,MainPID"},
        kSystemctlTimeLimit);
    if (!result)
        return parse_unit_properties("", true);
    return parse_unit_properties(result->output, true);
}

ServiceState query_service_state() {
    return service_state_of(read_unit_state());
}

std::expected<void, ServiceFailure> install_service(const std::string& driver_binary,
                                                    const std::filesystem::path& config_directory) {
    using Step = ServiceFailure::Step;
    // A path the unit cannot hold is refused before anything is created or run.
    const auto text = service_unit_text(driver_binary, config_directory);
    if (!text)
        return std::unexpected(ServiceFailure{.step = Step::Refused, .failure = {}, .refusal = text.error()});

    const std::filesystem::path unit_path = service_unit_path();
    if (unit_path.empty())
        return std::unexpected(ServiceFailure{
            .step = Step::Folder, .failure = Failure{.call = "user_config_home", .kind = Failure::Kind::NoHome}});
    if (auto made = make_directories(unit_path.parent_path()); !made)
        return std::unexpected(ServiceFailure{.step = Step::Folder, .failure = std::move(made.error())});

    // Replaced in one step: a failed write leaves the previous unit whole. It holds no secret: the usual bits,
    // 0666 less the file creation mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (auto written = write_file_atomically(unit_path, *text, 0666 & ~mask); !written)
        return std::unexpected(ServiceFailure{.step = Step::Write, .failure = std::move(written.error())});

    // The reload must come before enable so that systemd sees the new or changed file; a failed
    // reload returns here, leaving the file written but the unit not enabled.
    if (auto reloaded = run_systemctl({"--user", "daemon-reload"}); !reloaded)
        return reloaded;
    return run_systemctl({"--user", "enable", std::string(service_name)});
}

std::expected<void, ServiceFailure> uninstall_service() {
    (void)run_systemctl({"--user", "stop", "--no-block", std::string(service_name)});
    (void)run_systemctl({"--user", "disable", std::string(service_name)});

    // The stop and disable calls above ignore their results, so the file is removed whatever
    // systemctl did.
    const std::filesystem::path unit_path = service_unit_path();
    struct stat info {};
    // The file is unlinked only when stat finds it, so an absent unit is not a failure.
    if (::stat(unit_path.c_str(), &info) == 0 && ::unlink(unit_path.c_str()) != 0)
        return std::unexpected(
            ServiceFailure{.step = ServiceFailure::Step::Remove, .failure = {"unlink", errno, unit_path.string()}});

    (void)run_systemctl({"--user", "daemon-reload"});
    // The last reload's result is ignored too: success means only that the unit file is gone.
    return {};
}

std::expected<void, ServiceFailure> start_service() {
    // With --no-block, systemctl returns once the job is queued, not once the driver is up; the
    // unit's progress shows later through read_unit_state.
    return run_systemctl({"--user", "start", "--no-block", std::string(service_name)});
}

std::expected<void, ServiceFailure> stop_service() {
    return run_systemctl({"--user", "stop", "--no-block", std::string(service_name)});
}
