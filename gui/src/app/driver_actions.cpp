#include "app/driver_actions.hpp"

#include "app/control_panel.hpp"
#include "config/save_warnings.hpp"
#include "driver/start_check.hpp"
#include "platform/system_text.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The launcher's message for a driver that ended within the settle time.
constexpr std::string_view kEndedAtOnce = "Le driver s'est arrêté immédiatement";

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
        return {"Erreur démarrage : " + started.error(), true};
    panel.read_service_again();
    if (panel.service_state == ServiceState::Running)
        return {"Service démarré (systemctl --user start vexora-driver).", false};
    return {"Démarrage du service demandé (systemctl --user start vexora-driver).", false};
}

StopOutcome stop_through_service(ControlPanel& panel) {
    if (auto stopped = stop_service(); !stopped)
        return {{"Erreur arrêt : " + stopped.error(), true}, true};
    panel.read_service_again();
    if (panel.service_state == ServiceState::Stopped)
        return {{"Service arrêté (systemctl --user stop vexora-driver).", false}, false};
    return {{"Arrêt du service demandé (systemctl --user stop vexora-driver).", false}, false};
}

// Starts the driver, the panel's own child or the service's, and tells the driver's state. Before the panel's own
// start, a known cause that holds is the message and nothing starts (a missing program is left to the launcher,
// whose message says it already); a driver that ends within the settle time gets the cause that holds then after
// the launcher's message (the port another program took, the program or the device gone).
ActionOutcome start_any(ControlPanel& panel, bool as_service) {
    if (!as_service)
        if (const std::optional<StartProblem> problem = find_start_problem(panel.config);
            problem && problem->kind != StartProblem::ProgramMissing)
            return {problem->text(), problem->kind != StartProblem::DriverRunning};
    panel.driver.own_start(now());
    ActionOutcome outcome =
        as_service ? start_through_service(panel)
                   : start_driver(panel.config, panel.driver_child, panel.released_children, panel.timings);
    if (!as_service && outcome.is_error && outcome.message.starts_with(kEndedAtOnce))
        if (const std::optional<StartProblem> problem = find_start_problem(panel.config))
            outcome.message += "\n→ " + problem->text();
    if (outcome.is_error)
        panel.driver.own_start_failed(now());
    watch_driver(panel);
    return outcome;
}

StopOutcome stop_any(ControlPanel& panel, bool as_service) {
    panel.driver.own_stop(now());
    StopOutcome outcome =
        as_service ? stop_through_service(panel) : stop_driver(panel.config, panel.driver_child, panel.timings);
    panel.driver.stop_done(outcome.driver_remains, now());
    if (!outcome.driver_remains)
        panel.status = {};
    return outcome;
}

} // namespace

void start_driver_now(ControlPanel& panel) {
    const bool as_service = service_holds_driver(panel);
    if (!as_service && panel.driver.driver_up()) {
        panel.report("Le driver est déjà en cours.", false);
        return;
    }
    panel.report(start_any(panel, as_service));
}

void stop_driver_now(ControlPanel& panel) {
    const bool as_service = service_holds_driver(panel);
    const bool was_down = !as_service && (panel.driver.phase() == DriverState::Phase::Stopped ||
                                          panel.driver.phase() == DriverState::Phase::Failed);
    StopOutcome outcome = stop_any(panel, as_service);
    // Nothing to stop, and nothing said it ran: that is no failure.
    if (was_down && outcome.is_error && !outcome.driver_remains &&
        outcome.message == "Aucun processus driver trouvé à arrêter.")
        outcome = {{"Le driver est déjà arrêté.", false}, false};
    panel.report(outcome);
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
        panel.report("Erreur : " + saved.error(), true);
        return;
    }
    const std::string directory = display_text(config_dir().string());
    const bool as_service = service_holds_driver(panel);
    ActionOutcome outcome{"Configuration enregistrée dans " + directory, false};
    bool own_start_failed = false;
    if (as_service || panel.driver.driver_up()) {
        // A stop that leaves a driver running ends the restart there: a second driver would only find the port
        // taken. A start that fails is reported as such, after saying the settings themselves were saved.
        const StopOutcome stopped = stop_any(panel, as_service);
        ActionOutcome started = {stopped.message, true};
        if (!stopped.driver_remains) {
            std::this_thread::sleep_for(panel.timings.restart_pause);
            started = start_any(panel, as_service);
        }
        own_start_failed = !as_service && !stopped.driver_remains && started.is_error;
        if (started.is_error)
            outcome = {"Configuration enregistrée, mais le redémarrage a échoué : " + started.message, true};
        else if (as_service)
            outcome.message = std::string("Configuration enregistrée — service redémarré (systemctl --user stop ") +
                              "puis start vexora-driver). (" + directory + ")";
        else
            outcome.message = "Configuration enregistrée — driver redémarré. (" + directory + ")";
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
    panel.follow_saved_address();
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
        panel.report("Erreur installation : " + installed.error(), true);
        return;
    }
    panel.read_service_again();
    panel.report("Service installé et activé.", false);
}

void remove_driver_service(ControlPanel& panel) {
    panel.driver.own_stop(now()); // its driver's end is no outage
    if (auto removed = uninstall_service(); !removed) {
        panel.report("Erreur désinstallation : " + removed.error(), true);
        return;
    }
    panel.read_service_again();
    panel.report("Service désinstallé.", false);
}

void start_driver_service(ControlPanel& panel) {
    panel.driver.own_start(now());
    if (auto done = start_service(); !done) {
        panel.driver.own_start_failed(now());
        panel.report("Erreur : " + done.error(), true);
        return;
    }
    panel.read_service_again();
    panel.report(panel.service_state == ServiceState::Running ? "Service démarré." : "Démarrage du service demandé.",
                 false);
}

void stop_driver_service(ControlPanel& panel) {
    panel.driver.own_stop(now()); // not an outage
    if (auto done = stop_service(); !done) {
        panel.driver.stop_done(true, now());
        panel.report("Erreur : " + done.error(), true);
        return;
    }
    panel.read_service_again();
    panel.report(panel.service_state == ServiceState::Stopped ? "Service arrêté." : "Arrêt du service demandé.", false);
}
