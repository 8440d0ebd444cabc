#include "driver/launcher.hpp"
#include "driver/stopper.hpp"
#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/unique_fd.hpp"
#include "service/service.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sleeps the whole delay even when a signal interrupts the sleep.
void sleep_through(long milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (milliseconds % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// The log's descriptor and its duplicate (the child's standard output and error), closed when the launcher is done
// with them.
struct LogFiles {
    UniqueFd out, err;
    int dup_error = 0; // the duplicate's errno when it could not be made
    explicit LogFiles(int fd) : out(fd), err(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), dup_error(err ? 0 : errno) {}
};

constexpr std::string_view kStartLineMiddle = " : démarrage du driver par Vexora Panel (";

std::string start_error_hint(const Failure& failure) {
    if (failure.is(EACCES) || failure.is(EPERM))
        return " (permission refusée — le fichier doit être exécutable (chmod +x) et ne pas se trouver sur un système "
               "de "
               "fichiers monté avec noexec)";
    if (failure.is(ENOENT))
        return " (fichier introuvable)";
    return "";
}

} // namespace

bool is_panel_start_line(std::string_view line) {
    return line.starts_with("=== ") && line.ends_with(") ===") && line.find(kStartLineMiddle) != std::string_view::npos;
}

ActionOutcome start_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child,
                           std::vector<ChildProcess>& released_children, const DriverTimings& timings) {
    const std::string& binary = config.driver_binary;
    if (binary.empty())
        return {"Chemin du driver non configuré (onglet Paramètres).", true};

    struct stat metadata {};
    if (::stat(binary.c_str(), &metadata) != 0)
        return {"Binaire introuvable : " + binary + "\n→ Vérifiez le chemin dans l'onglet Paramètres.", true};

    // The child starts in this directory: one that cannot be created is reported with its own error, not as the
    // ENOENT the child's change of directory would give.
    const auto found = find_config_dir();
    if (!found)
        return {"Erreur démarrage : " +
                    (found.error().object.empty()
                         ? std::string()
                         : "répertoire de configuration " + display_text(found.error().object) + " inutilisable : ") +
                    failure_text(found.error()),
                true};
    const std::filesystem::path& directory = *found;
    const std::filesystem::path log_path = directory / "driver.log";
    // A driver whose output would be lost is not started: the log must be a regular file the panel can write.
    auto opened = open_for_appending(log_path);
    if (!opened)
        return {"Erreur démarrage : impossible d'écrire le log " + display_text(log_path.string()) + " : " +
                    failure_text(opened.error()),
                true};
    const LogFiles log(*opened);
    if (!log.err)
        return {"Erreur démarrage : impossible d'écrire le log " + display_text(log_path.string()) + " : " +
                    failure_text({"fcntl", log.dup_error, log_path.string()}),
                true};

    // Each run the panel starts opens with a line of its own in the log, with the moment: the lines after it are
    // this run's.
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char moment[32] = {};
        std::strftime(moment, sizeof moment, "%Y-%m-%d %H:%M:%S", &local);
        const std::string line = "=== " + std::string(moment) + std::string(kStartLineMiddle) + binary + ") ===\n";
        if (::write(log.out.get(), line.data(), line.size()) < 0) {
            // Nothing written: the run starts all the same, its own output says the rest.
        }
    }

    SpawnRequest request;
    request.program = binary; // no arguments; a name without a slash is looked up in PATH
    request.working_directory = directory;
    request.stdin_target = StreamTarget::null();
    request.stdout_target = StreamTarget::descriptor(log.out.get());
    request.stderr_target = StreamTarget::descriptor(log.err.get());
    // A session of its own: the driver leaves the panel's terminal behind, and it leads a process group that a
    // stop ends whole (a wrapper script with the real program as its child).
    request.new_session = true;
    auto child = spawn_process(request);
    if (!child)
        return {"Erreur démarrage : " + failure_text(child.error()) + start_error_hint(child.error()), true};

    sleep_through(static_cast<long>(timings.settle.count()));

    const auto exited = child->try_wait();
    if (!exited) {
        // Neither signalled nor waited for here; kept so it is reaped once it ends.
        released_children.push_back(std::move(*child));
        return {"Impossible de vérifier l'état du driver : " + failure_text(exited.error()), true};
    }
    if (*exited)
        return {"Le driver s'est arrêté immédiatement (code " + exit_code_text(**exited) +
                    ").\n→ Consultez le log : " + log_path.string(),
                true, true};

    // An earlier driver keeps running, unsignalled; its handle waits to be reaped.
    if (driver_child)
        released_children.push_back(std::move(*driver_child));
    driver_child = std::move(*child);
    return {"Driver démarré. Log : " + log_path.string(), false};
}

void reap_released_children(std::vector<ChildProcess>& released_children) {
    std::erase_if(released_children, [](ChildProcess& child) {
        const auto state = child.try_wait();
        return state ? state->has_value() : state.error().is(ECHILD);
    });
}

ActionOutcome start_service_driver(ServiceState& service_state) {
    if (auto started = start_service(); !started)
        return {"Erreur démarrage : " + service_failure_text(started.error()), true};
    service_state = query_service_state();
    return {"Service démarré (systemctl --user start vexora-driver).", false};
}
