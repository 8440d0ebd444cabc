/*
 * Decides whether a start of the configured driver would fail for a reason visible now, and
 * explains the ending of a driver that did fail. find_start_problem runs three checks in order and
 * returns the first StartProblem: the program as the launcher resolves it, the HTTP port as seen
 * in /proc/net/tcp and tcp6, then the serial device's permissions. Each problem carries a French
 * cause and remedy for the message bar. explain_end merges such a problem and a log line into an
 * end message. program_to_allow and allow_program back the button that program_problem offers to
 * the file's owner.
 */
#include "driver/start_check.hpp"

#include "platform/port_owner.hpp"
#include "platform/process_table.hpp"
#include "platform/serial_ports.hpp"
#include "platform/system_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kListenState = "0A"; // TCP_LISTEN in /proc/net/tcp's "st" column
// A limit in bytes, not characters: a longer command is cut to at most this many bytes, then "…"
// is appended.
constexpr std::size_t kLongestCommand = 60;

std::string in_quotes(std::string_view text) {
    return "« " + display_text(text) + " »";
}

// The program as the launcher will run it: a path with a slash as it stands, a bare name from the search path.
std::optional<std::filesystem::path> program_path(const std::string& binary) {
    // A path with a slash is used as given, so a relative one is taken from this process's working
    // directory.
    if (binary.find('/') != std::string::npos)
        return std::filesystem::path(binary);
    const char* search = std::getenv("PATH");
    // With PATH unset, the stream is empty, nothing is searched, and the program counts as
    // missing.
    std::istringstream dirs(search ? search : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory. For example, "/usr/bin::/bin" tries
        // /usr/bin/x, then ./x, then /bin/x.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / binary;
        // Only existence is tested, so the first entry found wins even when it is a folder or not
        // executable. The checks below then report it instead of searching further.
        if (::access(candidate.c_str(), F_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<StartProblem> program_problem(const std::string& binary) {
    const std::string shown = display_text(binary);
    const std::optional<std::filesystem::path> path = program_path(binary);
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0)
        return StartProblem{StartProblem::ProgramMissing, "Le programme du driver est introuvable : " + shown + ".",
                            "Choisissez-le dans Paramètres → Binaire driver."};
    if (S_ISDIR(info.st_mode))
        return StartProblem{StartProblem::ProgramIsFolder, shown + " est un dossier, pas le programme du driver.",
                            "Choisissez le fichier du driver dans Paramètres → Binaire driver."};
    // The noexec test comes before the execute test: on such a disk, adding the execute bit would
    // not help, so the remedy must differ.
    struct statvfs volume {};
    if (::statvfs(path->c_str(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0)
        return StartProblem{StartProblem::ProgramOnNoexecDisk,
                            "Ce disque interdit de lancer des programmes (clé USB ?) : " + shown + ".",
                            "Copiez le driver dans votre dossier personnel et choisissez cette copie dans "
                            "Paramètres → Binaire driver."};
    if (::access(path->c_str(), X_OK) != 0) {
        // Only the file's owner can change its mode. This matches program_to_allow, which also
        // requires the user to own the file.
        if (info.st_uid == ::getuid())
            return StartProblem{StartProblem::ProgramNotExecutable,
                                "Le fichier " + shown + " n'est pas autorisé à se lancer comme programme.",
                                "Autorisez son lancement avec le bouton ci-dessous."};
        return StartProblem{StartProblem::ProgramNotExecutable,
                            "Le fichier " + shown + " n'est pas autorisé à se lancer comme programme.",
                            "Un administrateur doit le rendre exécutable pour votre compte."};
    }
    return std::nullopt;
}

// The accounts owning the sockets that listen on the port, from /proc/net/tcp and tcp6.
std::vector<uid_t> listening_accounts(std::uint16_t port) {
    std::vector<uid_t> accounts;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // A header-only or unreadable table adds nothing, so a missing tcp6 table is harmless.
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            unsigned long uid = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
                continue;
            // The port is the hex after the last colon of local_address. For example,
            // "0100007F:1F90" gives 0x1F90, which is 8080. Any local address counts, and a socket
            // may appear in both tables, so accounts can repeat.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != kListenState)
                continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                accounts.push_back(static_cast<uid_t>(uid));
        }
    }
    return accounts;
}

// A process's command line as one short text: the program's file name, then its arguments.
std::string command_text(pid_t pid) {
    const std::vector<std::string> args = command_line(pid);
    // Empty when the command line cannot be read, for example because the process has gone. The
    // caller then names no command.
    if (args.empty())
        return {};
    std::string text = std::filesystem::path(args[0]).filename().string();
    // filename() is empty when args[0] ends with a slash, so the whole argument is shown instead.
    if (text.empty())
        text = args[0];
    for (std::size_t i = 1; i < args.size(); ++i)
        text += " " + args[i];
    text = display_text(text);
    if (text.size() > kLongestCommand) {
        std::size_t cut = kLongestCommand;
        // The cut steps back over UTF-8 continuation bytes (10xxxxxx) to land on a character's
        // first byte. If byte 60 is the second byte of "é", the cut becomes 59.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) // not inside a character
            --cut;
        text = text.substr(0, cut) + "…";
    }
    return text;
}

std::optional<StartProblem> port_problem(const DriverConfig& config) {
    const std::uint16_t port = config.driver_port;
    const std::vector<uid_t> accounts = listening_accounts(port);
    if (accounts.empty())
        return std::nullopt;
    const std::string held = "Le port " + std::to_string(port) + " est déjà utilisé par ";
    const std::string remedy = "Fermez ce programme ou choisissez un autre port dans Paramètres → Serveur HTTP.";
    const PortListener listener = find_port_listener(port);
    // The listener's executable file is compared with the resolved driver program. The same file
    // means the driver is already up: DriverRunning has an empty remedy, so text() shows the cause
    // alone.
    if (listener.kind == PortListener::OwnProcess) {
        const std::optional<std::filesystem::path> program = program_path(config.driver_binary);
        const std::optional<FileId> driver = program ? file_id(*program) : std::nullopt;
        if (driver && executable_id(listener.pid) == driver)
            return StartProblem{StartProblem::DriverRunning, "Le driver est déjà en cours.", ""};
        const std::string command = command_text(listener.pid);
        return StartProblem{StartProblem::PortHeld,
                            held + (command.empty() ? "un autre programme" : in_quotes(command)) + " (processus " +
                                std::to_string(listener.pid) + ").",
                            remedy};
    }
    // Reached when find_port_listener reports no OwnProcess listener. A socket owned by another
    // uid calls for an administrator; otherwise the socket is this user's but no process was
    // named.
    const uid_t self = ::getuid();
    if (std::any_of(accounts.begin(), accounts.end(), [self](uid_t uid) { return uid != self; }))
        return StartProblem{StartProblem::PortHeld, held + "un programme d'un autre compte.",
                            "Choisissez un autre port dans Paramètres → Serveur HTTP, ou demandez à un administrateur "
                            "de fermer ce programme."};
    return StartProblem{StartProblem::PortHeld, held + "un autre programme.", remedy};
}

// The serial devices present, the one whose VID:PID is the configured one first.
std::string serial_devices_present(const DriverConfig& config, const StartCheckSources& sources) {
    std::string list;
    for (const SerialPort& port :
         list_serial_ports(config.device_vid, config.device_pid, SerialSources{sources.tty_class, sources.dev})) {
        std::string shown = display_text(port.path);
        if (port.matches)
            shown += " (" + port.usb_id() + ", l'appareil configuré)";
        else if (!port.vid.empty())
            shown += " (" + display_text(port.usb_id()) + ")";
        // Entries are joined with ", ". Ports without a VID are shown by path only.
        list += (list.empty() ? "" : ", ") + shown;
    }
    return list;
}

// Whether the account's entry in the group file, or its primary group, puts it in group `gid`.
bool member_in_group_file(const passwd& account, gid_t gid, const std::filesystem::path& group_file) {
    // The primary group from the passwd entry counts, because the group file does not list those
    // members.
    if (account.pw_gid == gid)
        return true;
    std::ifstream in(group_file);
    std::string line;
    while (std::getline(in, line)) {
        // name:password:gid:member,member
        std::istringstream fields(line);
        std::string name, password, id, members;
        // Lines with fewer than three fields are skipped. The member list may be empty.
        if (!std::getline(fields, name, ':') || !std::getline(fields, password, ':') || !std::getline(fields, id, ':'))
            continue;
        std::getline(fields, members);
        if (id.empty() || std::strtoul(id.c_str(), nullptr, 10) != gid)
            continue;
        std::istringstream list(members);
        std::string member;
        while (std::getline(list, member, ','))
            if (member == account.pw_name)
                return true;
    }
    return false;
}

// Reads the groups this process holds now, while member_in_group_file reads the file. A group in
// the file but not here means a new login would grant access.
bool session_has_group(gid_t gid) {
    if (::getegid() == gid)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // The second call can return fewer groups than the first, so only the first `got` entries are
    // searched.
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::optional<StartProblem> device_problem(const DriverConfig& config, const StartCheckSources& sources) {
    // Cloud mode, a mocked device or no configured port means no device is needed.
    if (config.driver_mode == "cloud" || config.mcf_mock || config.device_port.empty())
        return std::nullopt;
    const std::string device = display_text(config.device_port);
    struct stat info {};
    if (::stat(config.device_port.c_str(), &info) != 0) {
        // The remedy lists the serial devices present, if any, so the user can pick the right
        // port.
        const std::string present = serial_devices_present(config, sources);
        return StartProblem{StartProblem::DeviceMissing, "L'appareil MCF n'est pas branché, ou pas sur " + device + ".",
                            present.empty()
                                ? "Branchez-le, puis vérifiez son port dans Paramètres → Port série."
                                : "Branchez-le, ou choisissez son port dans Paramètres → Port série (appareils série "
                                  "présents : " +
                                      present + ")."};
    }
    // access() asks as the kernel would open it: the owner, the group, the session's groups and any ACL (a seat's
    // uaccess) all count. The device is not opened: opening a serial port can reset the device on it.
    if (::access(config.device_port.c_str(), R_OK | W_OK) == 0)
        return std::nullopt;
    const passwd* account = ::getpwuid(::getuid());
    const std::string user = account ? display_text(account->pw_name) : std::to_string(::getuid());
    const group* owner = ::getgrgid(info.st_gid);
    const std::string group_name = owner ? display_text(owner->gr_name) : std::to_string(info.st_gid);
    const std::string cause = "Votre compte " + in_quotes(user) + " n'a pas le droit d'utiliser " + device +
                              " (groupe " + in_quotes(group_name) + ").";
    // The session already holds the owning group and access still fails, so the group alone does
    // not grant it. Signing out again would not help.
    if (session_has_group(info.st_gid))
        return StartProblem{StartProblem::DeviceDenied, cause,
                            "Un administrateur doit donner à votre compte l'accès à cet appareil."};
    if (account && member_in_group_file(*account, info.st_gid, sources.group_file))
        return StartProblem{StartProblem::DeviceDenied, cause,
                            "Votre compte vient d'être ajouté au groupe : fermez la session et "
                            "reconnectez-vous."};
    // Without a passwd entry, the uid number stands in the command. The group may also appear as a
    // number.
    return StartProblem{StartProblem::DeviceDenied, cause,
                        "Un administrateur doit lancer : sudo usermod -aG " + group_name + " " + user +
                            ", puis fermez la session et reconnectez-vous."};
}

} // namespace

std::string StartProblem::text() const {
    return remedy.empty() ? cause : cause + " " + remedy;
}

std::optional<StartProblem> find_start_problem(const DriverConfig& config, const StartCheckSources& sources) {
    // The order matters: a program that cannot run makes the port and device checks moot.
    if (config.driver_binary.empty()) // nothing would start: the launcher says so
        return std::nullopt;
    if (auto problem = program_problem(config.driver_binary))
        return problem;
    if (auto problem = port_problem(config))
        return problem;
    return device_problem(config, sources);
}

std::string explain_end(std::string_view message, const std::optional<StartProblem>& cause,
                        std::string_view last_log_line) {
    // The cause and log lines go right after the first line. For example, "Fin (code 1)\nreste", a
    // cause and the log "bind" give "Fin (code 1)\n→ cause remedy\n→ Dernière ligne du log : «
    // bind »\nreste".
    const std::size_t newline = message.find('\n');
    std::string text(message.substr(0, newline));
    if (cause)
        text += "\n→ " + cause->text();
    if (!last_log_line.empty())
        text += "\n→ Dernière ligne du log : " + in_quotes(last_log_line);
    // substr(newline) keeps the newline, so the rest starts on its own line. Without a newline,
    // the whole message was the first line.
    if (newline != std::string_view::npos)
        text += message.substr(newline);
    return text;
}

std::optional<std::filesystem::path> program_to_allow(const std::string& binary) {
    if (binary.empty())
        return std::nullopt;
    const std::optional<std::filesystem::path> path = program_path(binary);
    struct stat info {};
    // A file that already has the owner's execute bit gets no button, even when access() still
    // refuses it.
    if (!path || ::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & S_IXUSR) != 0)
        return std::nullopt;
    struct statvfs volume {};
    // On a noexec disk chmod changes nothing useful, so no button is offered.
    if (::statvfs(path->c_str(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0)
        return std::nullopt;
    return path;
}

std::expected<void, Failure> allow_program(const std::filesystem::path& program) {
    // The mode is read again at click time, so bits changed since the check are kept.
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0)
        return std::unexpected(Failure{"stat", errno, program.string()});
    // All of the permission, setuid, setgid and sticky bits are kept; only the owner's execute bit
    // is added. errno is taken straight after the failing call.
    if (::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0)
        return std::unexpected(Failure{"chmod", errno, program.string()});
    return {};
}
