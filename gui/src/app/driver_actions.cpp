#include "app/driver_actions.hpp"

#include "app/control_panel.hpp"
#include "config/save_warnings.hpp"
#include "driver/cloud_link.hpp"
#include "driver/start_check.hpp"
#include "platform/log_tail.hpp"
#include "platform/system_text.hpp"
#include "service/autostart.hpp"

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

DriverState::Clock::time_point now() {
    return DriverState::Clock::now();
}

// Whether the user service holds the driver. Before the service manager's first report, it is asked now (within
// systemctl's time limit), so that an early click cannot start a second driver beside the service's.
bool service_holds_driver(ControlPanel& panel) {
    if (!panel.driver.unit_state())
        panel.read_service_again();
    return panel.driver.service_holds_driver();
}

ActionOutcome start_through_service(ControlPanel& panel) {
    if (auto started = start_service(); !started)
        return {"Erreur démarrage : " + service_failure_text(started.error()), true};
    panel.read_service_again();
    if (panel.service_state == ServiceState::Running)
        return {"Service démarré (systemctl --user start vexora-driver).", false};
    return {"Démarrage du service demandé (systemctl --user start vexora-driver).", false};
}

StopOutcome stop_through_service(ControlPanel& panel) {
    if (auto stopped = stop_service(); !stopped)
        return {{"Erreur arrêt : " + service_failure_text(stopped.error()), true}, true};
    panel.read_service_again();
    if (panel.service_state == ServiceState::Stopped)
        return {{"Service arrêté (systemctl --user stop vexora-driver).", false}, false};
    return {{"Arrêt du service demandé (systemctl --user stop vexora-driver).", false}, false};
}

// What to do about processes that did not stop, and which of them are suspended rather than deaf.
std::string stubborn_hint(const std::vector<pid_t>& pids) {
    std::string frozen;
    for (const pid_t pid : pids)
        if (process_frozen(pid))
            frozen += (frozen.empty() ? "" : ", ") + std::to_string(pid);
    std::string hint;
    if (!frozen.empty())
        hint += "\nLe processus " + frozen + " est figé (suspendu) : il tient encore le port.";
    return hint + "\n→ « Forcer l'arrêt » le termine sans attendre.";
}

// The driver as it runs: the settings it was started with or found running under; else the saved ones (never the
// form's unsaved edits).
DriverConfig running_identity(const ControlPanel& panel) {
    return panel.running_as.value_or(panel.saved_config);
}

// driver.log's size now: what a run started now writes comes after it.
off_t driver_log_size() {
    struct stat info {};
    return ::stat((config_dir() / "driver.log").c_str(), &info) == 0 ? info.st_size : 0;
}

// The check before a start: the first known cause that holds, as the outcome to report, and nothing to start. The
// service's driver is checked as the panel's own (its unit runs the same program with the same settings), except
// that a missing program is left to the panel's own launcher, whose message says it already. A program the user
// may let run is offered in the message bar.
std::optional<ActionOutcome> refuse_start(ControlPanel& panel, bool as_service) {
    const std::optional<StartProblem> problem = find_start_problem(panel.config);
    if (!problem || (!as_service && problem->kind == StartProblem::ProgramMissing))
        return std::nullopt;
    return ActionOutcome{problem->text(), problem->kind != StartProblem::DriverRunning};
}

// Offers « Autoriser son lancement » beside the message just reported, when the program is one the user may let run.
void offer_allow_program(ControlPanel& panel) {
    if (!panel.message_is_error)
        return;
    if (const auto program = program_to_allow(panel.config.driver_binary)) {
        panel.allow_program = program->string();
        panel.allow_program_for = panel.message_serial;
    }
}

// Starts the driver, the panel's own child or the service's, and tells the driver's state. Before the start, a
// known cause that holds is the message and nothing starts; a driver that ends within the settle time gets the
// cause that holds then and its last log line after the launcher's first line (the port another program took, the
// program or the device gone). A start that goes ahead is remembered, so a later early end is explained too.
ActionOutcome start_any(ControlPanel& panel, bool as_service) {
    if (std::optional<ActionOutcome> refused = refuse_start(panel, as_service))
        return *refused;
    panel.driver.own_start(now());
    panel.guard.port_check.reset(); // a port taken from now on may be this start's
    const off_t log_size = as_service ? -1 : driver_log_size();
    ActionOutcome outcome =
        as_service ? start_through_service(panel)
                   : start_driver(panel.config, panel.driver_child, panel.released_children, panel.timings);
    if (!as_service && outcome.ended_at_once) {
        std::optional<StartProblem> cause = find_start_problem(panel.config);
        if (cause && cause->kind == StartProblem::DriverRunning)
            cause.reset();
        outcome.message = explain_end(outcome.message, cause,
                                      last_line_after(config_dir() / "driver.log", log_size, is_panel_start_line));
    }
    if (outcome.is_error) {
        panel.guard.run.reset();
        panel.driver.own_start_failed(now());
        if (!as_service) // the journal card's last run: this one, which never got going
            panel.guard.last_run_end = DriverGuard::RunEnd{"échec du démarrage à " + clock_time() + " : " +
                                                               outcome.message.substr(0, outcome.message.find('\n')),
                                                           false};
    } else {
        panel.guard.run = DriverGuard::Run{panel.config, now(), log_size};
        if (!as_service) {
            panel.guard.last_run_end.reset(); // running now: the card says so
            panel.running_as = panel.config;  // stopped later as this program, whatever is saved meanwhile
        }
    }
    watch_driver(panel);
    return outcome;
}

// After a start's outcome is reported: the button beside a program the user may let run, and in cloud mode the
// check of the cloud service, whose answer joins the message when it comes (for a driver that ended at once too).
void after_start_reported(ControlPanel& panel, bool ended_at_once) {
    offer_allow_program(panel);
    if (panel.guard.run || ended_at_once)
        check_cloud_in_background(panel, panel.config);
}

// Stops the driver; `running` names the program it was started as (a save that changes the program stops the old
// one, not the new).
StopOutcome stop_any(ControlPanel& panel, bool as_service, const DriverConfig& running) {
    panel.driver.own_stop(now());
    StopOutcome outcome =
        as_service ? stop_through_service(panel) : stop_driver(running, panel.driver_child, panel.timings);
    panel.driver.stop_done(outcome.driver_remains, now());
    if (!outcome.driver_remains) {
        panel.status = {};
        panel.running_as.reset();
    }
    if (!as_service && !outcome.is_error)
        panel.guard.last_run_end = DriverGuard::RunEnd{"arrêté par vous à " + clock_time(), true};
    panel.stubborn = outcome.remaining;
    if (!outcome.remaining.empty())
        outcome.message += stubborn_hint(outcome.remaining);
    return outcome;
}

} // namespace

void start_driver_now(ControlPanel& panel) {
    const bool as_service = service_holds_driver(panel);
    if (!as_service && panel.driver.driver_up()) {
        panel.report("Le driver est déjà en cours.", false);
        return;
    }
    const ActionOutcome outcome = start_any(panel, as_service);
    panel.report(outcome);
    after_start_reported(panel, outcome.ended_at_once);
}

void stop_driver_now(ControlPanel& panel) {
    const bool as_service = service_holds_driver(panel);
    const bool was_down = !as_service && (panel.driver.phase() == DriverState::Phase::Stopped ||
                                          panel.driver.phase() == DriverState::Phase::Failed);
    const DriverConfig running = running_identity(panel);
    StopOutcome outcome = stop_any(panel, as_service, running);
    // Nothing to stop, and nothing said it ran: that is no failure (copies elsewhere left alone are still said).
    if (was_down && outcome.nothing_found && !outcome.driver_remains) {
        const auto lines = outcome.message.find('\n');
        outcome.message =
            "Le driver est déjà arrêté." + (lines == std::string::npos ? std::string() : outcome.message.substr(lines));
        outcome.is_error = false;
    }
    panel.report(outcome);
    // Something may start it again (a supervisor): once a driver was stopped, the port is looked at now and a moment
    // later, off this thread.
    if (!as_service && !outcome.is_error && !outcome.nothing_found)
        check_port_after_stop(panel, running.driver_port, panel.timings.port_recheck);
}

bool can_force_stop(const ControlPanel& panel) {
    return !panel.stubborn.empty() ||
           (panel.driver.service_holds_driver() && panel.driver.phase() == DriverState::Phase::Stopping);
}

void force_stop_now(ControlPanel& panel) {
    if (panel.driver.service_holds_driver()) {
        panel.driver.own_stop(now());
        if (auto killed = run_systemctl({"--user", "kill", "--signal=SIGKILL", "vexora-driver"}); !killed) {
            panel.report("Erreur arrêt : " + service_failure_text(killed.error()), true);
            return;
        }
        panel.read_service_again();
        panel.report("Arrêt forcé du service (systemctl --user kill --signal=SIGKILL vexora-driver).", false);
        return;
    }
    panel.driver.own_stop(now());
    const DriverConfig running = running_identity(panel);
    StopOutcome outcome = force_stop_driver(running, panel.stubborn, panel.timings);
    if (panel.driver_child && !outcome.driver_remains) { // the panel's own, killed: reaped now
        (void)panel.driver_child->try_wait();
        panel.driver_child.reset();
    }
    panel.driver.stop_done(outcome.driver_remains, now());
    panel.stubborn = outcome.remaining;
    if (!outcome.driver_remains) {
        panel.status = {};
        panel.running_as.reset();
    }
    panel.report(outcome);
    if (!outcome.driver_remains)
        check_port_after_stop(panel, running.driver_port, panel.timings.port_recheck);
}

void refresh_driver_status(ControlPanel& panel) {
    if (!panel.status_tx)
        return;
    const DriverAddress address{panel.config.driver_host, panel.config.driver_port, panel.config.driver_binary};
    try {
        std::thread([address, sender = *panel.status_tx, wake = panel.guard.wake]() mutable {
            sender.send(probe_address(address));
            if (wake)
                wake();
        }).detach();
    } catch (const std::system_error&) {
        panel.report("Actualisation impossible : pas de fil pour la sonde.", true);
    }
}

void save_settings(ControlPanel& panel) {
    if (auto saved = save_config(panel.config); !saved) {
        panel.report("Erreur : " + save_failure_text(saved.error()), true);
        return;
    }
    const std::filesystem::path folder = config_dir();
    const std::string directory = display_text(folder.string());
    const bool as_service = service_holds_driver(panel);
    const bool program_changed = panel.config.driver_binary != panel.saved_config.driver_binary;
    const bool unit_installed = panel.driver.unit_state() && panel.driver.unit_state()->installed;
    ActionOutcome outcome{"Configuration enregistrée dans " + directory, false};
    bool own_start_failed = false;
    bool started_any = false;
    bool ended_at_once = false;
    if (as_service || panel.driver.driver_up()) {
        // A stop that leaves a driver running ends the restart there: a second driver would only find the port
        // taken. A start that fails is reported as such, after saying the settings themselves were saved.
        const StopOutcome stopped = stop_any(panel, as_service, running_identity(panel));
        ActionOutcome started = {stopped.message, true};
        // A new program: the unit runs it from now on (rewritten and reloaded before the start).
        bool unit_ready = true;
        if (!stopped.driver_remains && program_changed && unit_installed)
            if (auto installed = install_service(panel.config.driver_binary, folder); !installed) {
                started = {"Erreur installation : " + service_failure_text(installed.error()), true};
                unit_ready = false;
            }
        if (!stopped.driver_remains && unit_ready) {
            std::this_thread::sleep_for(panel.timings.restart_pause);
            started = start_any(panel, as_service);
            started_any = true;
            ended_at_once = started.ended_at_once;
        }
        own_start_failed = !as_service && !stopped.driver_remains && started.is_error;
        if (started.is_error)
            outcome = {"Configuration enregistrée, mais le redémarrage a échoué : " + started.message, true};
        else if (as_service)
            outcome.message = std::string("Configuration enregistrée — service redémarré (systemctl --user stop ") +
                              "puis start vexora-driver). (" + directory + ")";
        else
            outcome.message = "Configuration enregistrée — driver redémarré. (" + directory + ")";
    } else if (program_changed && unit_installed) {
        if (auto installed = install_service(panel.config.driver_binary, folder); !installed)
            outcome = {"Configuration enregistrée, mais le service n'a pas pu être mis à jour : " +
                           service_failure_text(installed.error()),
                       true};
    }
    // What was saved but will not work follows, one line each; a save that did its part then shows in amber. A
    // start of the panel's own driver that failed has said what is wrong with the program.
    const std::vector<std::string> warnings = save_warnings(panel.config, !own_start_failed);
    for (const std::string& warning : warnings)
        outcome.message += "\n→ " + warning;
    if (!outcome.is_error && !warnings.empty())
        panel.report_warning(std::move(outcome.message));
    else
        panel.report(outcome);
    if (started_any)
        after_start_reported(panel, ended_at_once);
    panel.follow_saved_address();
}

void set_panel_autostart(ControlPanel& panel, bool enabled) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (auto done = set_autostart(enabled, program); !done) {
        panel.autostart = autostart_enabled();
        panel.report("Erreur : " + autostart_failure_text(done.error()), true);
        return;
    }
    panel.autostart = enabled;
    panel.report(enabled ? "Le panneau s'ouvrira à l'ouverture de session."
                         : "Le panneau ne s'ouvrira plus à l'ouverture de session.",
                 false);
}

void install_driver_service(ControlPanel& panel) {
    if (panel.config.driver_binary.empty()) {
        panel.report("Configurez le chemin du binaire d'abord.", true);
        return;
    }
    // The unit reads its settings from the environment file, which the save writes. A failed save is not
    // shown: the install goes on and reports its own outcome. A saved address is the poller's from now on.
    if (save_config(panel.config))
        panel.follow_saved_address();
    if (auto installed = install_service(panel.config.driver_binary, config_dir()); !installed) {
        panel.report("Erreur installation : " + service_failure_text(installed.error()), true);
        return;
    }
    panel.read_service_again();
    panel.report("Service installé et activé.", false);
}

void remove_driver_service(ControlPanel& panel) {
    panel.driver.own_stop(now()); // its driver's end is no outage
    if (auto removed = uninstall_service(); !removed) {
        panel.report("Erreur désinstallation : " + service_failure_text(removed.error()), true);
        return;
    }
    panel.read_service_again();
    panel.report("Service désinstallé.", false);
}

void start_driver_service(ControlPanel& panel) {
    if (std::optional<ActionOutcome> refused = refuse_start(panel, true)) {
        panel.report(*refused);
        offer_allow_program(panel);
        return;
    }
    panel.driver.own_start(now());
    if (auto done = start_service(); !done) {
        panel.guard.run.reset();
        panel.driver.own_start_failed(now());
        panel.report("Erreur : " + service_failure_text(done.error()), true);
        return;
    }
    panel.guard.run = DriverGuard::Run{panel.config, now(), -1};
    panel.read_service_again();
    panel.report(panel.service_state == ServiceState::Running ? "Service démarré." : "Démarrage du service demandé.",
                 false);
    after_start_reported(panel, false);
}

void test_cloud_link_now(ControlPanel& panel) {
    if (panel.link_test.valid())
        return; // one at a time
    std::promise<LinkReport> answer;
    std::future<LinkReport> coming = answer.get_future();
    try {
        std::thread([answer = std::move(answer), url = panel.config.wss_url, wake = panel.guard.wake]() mutable {
            answer.set_value(test_cloud_link(url));
            if (wake)
                wake();
        }).detach();
    } catch (const std::system_error&) {
        panel.link_test_result = LinkReport{.outcome = LinkReport::Outcome::NoThread};
        return;
    }
    panel.link_test = std::move(coming);
    panel.link_test_result.reset();
}

void allow_program_now(ControlPanel& panel) {
    if (!panel.allow_program)
        return;
    const std::string program = display_text(*panel.allow_program);
    if (auto allowed = allow_program(*panel.allow_program); !allowed) {
        panel.report("Impossible d'autoriser le lancement de " + program + " : " + failure_text(allowed.error()), true);
        return;
    }
    panel.allow_program.reset();
    panel.report("Le lancement de " + program + " est autorisé. Démarrez le driver.", false);
}

void stop_driver_service(ControlPanel& panel) {
    panel.driver.own_stop(now()); // not an outage
    if (auto done = stop_service(); !done) {
        panel.driver.stop_done(true, now());
        panel.report("Erreur : " + service_failure_text(done.error()), true);
        return;
    }
    panel.read_service_again();
    panel.report(panel.service_state == ServiceState::Stopped ? "Service arrêté." : "Arrêt du service demandé.", false);
}
