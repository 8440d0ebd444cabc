#include "app/driver_guard.hpp"

#include "app/control_panel.hpp"
#include "config/driver_config.hpp"
#include "service/service_journal.hpp"

namespace {

std::string driver_address(const DriverConfig& config) {
    return "http://" + config.driver_host + ":" + std::to_string(config.driver_port);
}

void send(DriverGuard& guard, const std::optional<DesktopNotice>& notice) {
    if (notice && guard.notify)
        guard.notify(*notice);
}

} // namespace

void note_own_stop(ControlPanel& panel) {
    panel.guard.outage.own_stop(OutageWatch::Clock::now());
}

void start_driver_now(ControlPanel& panel) {
    // While the user service runs the driver, it is started through the service.
    panel.report(driver_is_service(panel.service_state)
                     ? start_service_driver(panel.service_state)
                     : start_driver(panel.config, panel.driver_child, panel.released_children));
    watch_driver(panel);
}

bool watch_driver(ControlPanel& panel) {
    DriverGuard& guard = panel.guard;
    const auto now = OutageWatch::Clock::now();
    bool changed = false;

    if (!panel.driver_child) {
        if (guard.watched_pid != -1) { // the panel let go of it: its stop reaped it
            guard.exit_watch.reset();
            guard.watched_pid = -1;
        }
    } else if (panel.driver_child->pid() != guard.watched_pid) {
        // A child the panel has just started: its end wakes the window.
        guard.exit_watch = std::make_unique<ExitWatch>(panel.driver_child->pidfd(), guard.wake);
        guard.watched_pid = panel.driver_child->pid();
        guard.outage.own_start(); // a stop before this start no longer covers an end
    }

    if (panel.driver_child) {
        const auto state = panel.driver_child->try_wait();
        if (state && *state) {
            const std::string reason = exit_reason_text(**state);
            guard.last_run_end = reason;
            guard.exit_watch.reset();
            guard.watched_pid = -1;
            panel.driver_child.reset();
            const std::filesystem::path log = config_dir() / "driver.log";
            panel.report("Le driver s'est arrêté : " + reason + ".\n→ Consultez le log : " + log.string(), true);
            send(guard, guard.outage.on_child_ended(reason, now));
            refresh_driver_log(panel);
            changed = true;
        }
    }
    send(guard, guard.outage.on_status(panel.status.running, driver_address(panel.config), now));
    // A journal read that has finished is shown at once.
    if (guard.service_journal_reading.valid() &&
        guard.service_journal_reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        changed = true;
    return changed;
}

bool refresh_driver_log(ControlPanel& panel) {
    return panel.guard.driver_log.refresh(config_dir() / "driver.log");
}

void refresh_service_journal(ControlPanel& panel) {
    DriverGuard& guard = panel.guard;
    using namespace std::chrono;
    if (guard.service_journal_reading.valid()) {
        if (guard.service_journal_reading.wait_for(seconds(0)) != std::future_status::ready)
            return;
        guard.service_journal = guard.service_journal_reading.get();
    }
    const auto now = steady_clock::now();
    if (guard.service_journal && now - guard.service_journal_read_at < seconds(3))
        return;
    guard.service_journal_read_at = now;
    try {
        guard.service_journal_reading = std::async(std::launch::async, [wake = guard.wake] {
            auto lines = read_service_journal(12);
            if (wake)
                wake();
            return lines;
        });
    } catch (const std::system_error&) {
        guard.service_journal = std::unexpected(std::string("pas de fil pour lire le journal"));
    }
}
