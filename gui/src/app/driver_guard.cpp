/*
 * Keeps the window loop told of the driver's end, and of checks that run off its thread, without
 * ever blocking it. watch_driver is called from the loop. It puts an ExitWatch on each new child
 * so that its end wakes the window, reaps that child, hands the end to panel.driver and explains
 * it in the message bar. It also sees a watched outside driver end and takes a finished port
 * check. The port check, the journal read and the cloud check each run on a thread of their own.
 * Each hands its result over through a mutex-guarded PortCheck, a future or a promise, then calls
 * guard.wake so the loop comes back to collect it.
 */
#include "app/driver_guard.hpp"

#include "app/control_panel.hpp"
#include "config/driver_config.hpp"
#include "driver/cloud_link.hpp"
#include "driver/launcher.hpp"
#include "driver/start_check.hpp"
#include "driver/stopper.hpp"
#include "platform/system_text.hpp"
#include "service/service_journal.hpp"

#include <ctime>
#include <sys/wait.h>
#include <thread>

// Uses localtime_r rather than localtime because other threads of this program run beside the
// window's. "%H:%M" needs six bytes with its terminator, so eight are enough.
std::string clock_time() {
    const std::time_t now_time = std::time(nullptr);
    std::tm local{};
    localtime_r(&now_time, &local);
    char text[8] = {};
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

bool watch_driver(ControlPanel& panel) {
    DriverGuard& guard = panel.guard;
    const auto now = DriverState::Clock::now();
    bool changed = false;

    // With no child but a pid still watched, the watch is dropped, so the next child is seen as
    // new whatever its pid.
    if (!panel.driver_child) {
        if (guard.watched_pid != -1) { // the panel let go of it: its stop reaped it
            guard.exit_watch.reset();
            guard.watched_pid = -1;
        }
    } else if (panel.driver_child->pid() != guard.watched_pid) {
        // A child the panel has just started: its end wakes the window.
        guard.exit_watch = std::make_unique<ExitWatch>(panel.driver_child->pidfd(), guard.wake);
        guard.watched_pid = panel.driver_child->pid();
    }

    if (panel.driver_child) {
        const auto state = panel.driver_child->try_wait();
        // Only a wait that worked and found the child ended goes on; an unfinished or failed wait
        // leaves the child and its watch as they are.
        if (state && *state) {
            const std::string reason = exit_reason_text(**state);
            // Only a normal exit with code 0 is clean here; an end by a signal, or any other code,
            // is not.
            const bool clean = WIFEXITED(**state) && WEXITSTATUS(**state) == 0;
            guard.last_run_end = DriverGuard::RunEnd{reason + " à " + clock_time(), clean};
            panel.running_as.reset();
            guard.exit_watch.reset();
            guard.watched_pid = -1;
            panel.driver_child.reset();
            panel.status = {}; // whatever the last probe said, nothing of it runs any more
            panel.driver.driver_ended(reason, now);
            // driver_ended files the end as an outage only when nobody asked for it, so an end
            // after the user's own stop puts no message here; taking the list also empties it.
            if (!panel.driver.take_unasked_ends().empty()) {
                const std::filesystem::path log = panel.config_directory / "driver.log";
                panel.report(explain_run_end(panel, "Le driver s'est arrêté : " + reason +
                                                        ".\n→ Consultez le log : " + log.string()),
                             true);
                // explain_run_end above and this check both read guard.run, so they must come
                // before guard.run.reset() below.
                if (guard.run)
                    check_cloud_in_background(panel, guard.run->config);
            }
            guard.run.reset();
            // Shows the run's last lines in the journal card at once.
            refresh_driver_log(panel);
            changed = true;
        }
    }

    // An outside driver is not the panel's child, so there is nothing to reap: once it has ended,
    // its handle and watch are simply dropped.
    if (guard.outside && guard.outside->ended()) {
        const pid_t pid = guard.outside->pid();
        guard.outside_watch.reset();
        guard.outside.reset();
        panel.running_as.reset();
        panel.status = {};
        panel.driver.driver_ended("le processus " + std::to_string(pid) + " s'est terminé", now);
        changed = true;
    }
    if (guard.port_check) {
        std::optional<std::string> holder;
        bool done = false;
        {
            std::lock_guard lock(guard.port_check->mutex);
            done = guard.port_check->done;
            holder = guard.port_check->holder;
        }
        if (done) {
            guard.port_check.reset();
            // A port found free at both looks ends the check with nothing said.
            if (holder) {
                panel.report("Après l'arrêt, le port " + std::to_string(guard.port_check_port) +
                                 " est de nouveau occupé : " + *holder +
                                 ".\n→ Un superviseur relance sans doute le driver : arrêtez-le d'abord.",
                             true);
                changed = true;
            }
        }
    }
    // A journal read that has finished is shown at once.
    if (guard.service_journal_reading.valid() &&
        guard.service_journal_reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        changed = true;
    return changed;
}

// Each call replaces port_check. An earlier thread still writes into the PortCheck it shares, but
// no one reads that one any more.
void check_port_after_stop(ControlPanel& panel, std::uint16_t port, std::chrono::milliseconds recheck) {
    auto check = std::make_shared<DriverGuard::PortCheck>();
    panel.guard.port_check = check;
    panel.guard.port_check_port = port;
    try {
        // The thread holds its own copies of check, port, recheck and wake, so it needs nothing of
        // the panel once started.
        std::thread([check, port, recheck, wake = panel.guard.wake] {
            std::optional<std::string> holder = describe_port_holder(port);
            // Looks again after `recheck` only when the port was free, since a supervisor may take
            // a moment to start the driver anew; a holder found at once is reported without
            // waiting.
            if (!holder) {
                std::this_thread::sleep_for(recheck);
                holder = describe_port_holder(port);
            }
            {
                std::lock_guard lock(check->mutex);
                check->holder = std::move(holder);
                check->done = true;
            }
            if (wake)
                wake();
        }).detach();
    } catch (const std::system_error&) {
        panel.guard.port_check.reset(); // no thread: the poller's next probe shows a driver that came back
    }
}

void watch_outside_driver(ControlPanel& panel, pid_t pid) {
    DriverGuard& guard = panel.guard;
    // Nothing to do when this pid is already watched, or when it is the panel's own child, which
    // exit_watch follows.
    if ((guard.outside && guard.outside->pid() == pid) || (panel.driver_child && panel.driver_child->pid() == pid))
        return;
    guard.outside_watch.reset();
    guard.outside.reset();
    // If the process cannot be opened (it may already be gone), nothing stays watched, because the
    // old watch was dropped above.
    auto handle = ProcessHandle::open(pid);
    if (!handle)
        return;
    guard.outside = std::move(*handle);
    guard.outside_watch = std::make_unique<ExitWatch>(guard.outside->pidfd(), guard.wake);
}

bool refresh_driver_log(ControlPanel& panel) {
    return panel.guard.driver_log.refresh(panel.config_directory / "driver.log");
}

void refresh_service_journal(ControlPanel& panel) {
    DriverGuard& guard = panel.guard;
    using namespace std::chrono;
    // A read still under way is left alone, and a finished one is taken first. get() leaves the
    // future invalid, so the async below never replaces a running future, whose destructor would
    // wait for it.
    if (guard.service_journal_reading.valid()) {
        if (guard.service_journal_reading.wait_for(seconds(0)) != std::future_status::ready)
            return;
        guard.service_journal = guard.service_journal_reading.get();
        if (*guard.service_journal) // shown without terminal escapes: cleaned once, when read
            **guard.service_journal = without_terminal_escapes(**guard.service_journal);
    }
    const auto now = steady_clock::now();
    // The 3 s spacing holds once a result is held. Example: a read starts at 0 s and returns at 1
    // s; the calls at 1 and 2 s only take it, and the call at 3 s starts the next.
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
        // With no thread, the failure shows in the journal's place, and read_at, already set,
        // keeps the next try 3 s away.
        guard.service_journal = std::unexpected(Failure{.call = "std::async", .kind = Failure::Kind::NoThread});
    }
}

std::string explain_run_end(const ControlPanel& panel, std::string_view message) {
    const std::optional<DriverGuard::Run>& run = panel.guard.run;
    if (!run)
        return std::string(message);
    std::optional<StartProblem> cause;
    // Example: a run started at 10:00:00 that ends at 10:00:20 is within kEarlyEnd (30 s) and gets
    // the cause found now; one ending at 10:00:40 gets none.
    if (DriverState::Clock::now() - run->at <= DriverGuard::kEarlyEnd) {
        cause = find_start_problem(run->config);
        if (cause && cause->kind == StartProblem::DriverRunning) // another run of the driver: not why this one ended
            cause.reset();
    }
    // A log_size of -1 marks the service's driver, whose lines go to its journal, so no log line
    // is looked for.
    const std::string last_line =
        run->log_size >= 0 ? last_line_after(config_dir() / "driver.log", run->log_size, is_panel_start_line) : "";
    return explain_end(message, cause, last_line);
}

void check_cloud_in_background(ControlPanel& panel, const DriverConfig& config) {
    // Runs only in cloud mode with a URL, and only while a message shows for the answer to join.
    if (config.driver_mode != "cloud" || config.wss_url.empty() || !panel.message)
        return;
    std::promise<std::optional<Failure>> answer;
    std::future<std::optional<Failure>> coming = answer.get_future();
    try {
        // The promise moves into the thread. If the thread cannot start, nothing waits on the
        // local future and panel.cloud_check keeps its earlier value.
        std::thread([answer = std::move(answer), url = config.wss_url, wake = panel.guard.wake]() mutable {
            answer.set_value(cloud_unreachable(url));
            if (wake)
                wake();
        }).detach();
    } catch (const std::system_error&) {
        return; // no thread: the message stays as it is
    }
    panel.cloud_check = std::move(coming);
    // The serial of the message showing now ties the answer to that message.
    panel.cloud_check_for = panel.message_serial;
}

bool take_cloud_check(ControlPanel& panel) {
    if (!panel.cloud_check.valid() || panel.cloud_check.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    const std::optional<Failure> unreachable = panel.cloud_check.get();
    // A reachable cloud, or a message replaced since the check began (its serial changed), leaves
    // the bar as it is; get() has consumed the future either way.
    if (!unreachable || !panel.message || panel.message_serial != panel.cloud_check_for)
        return false;
    // The allow-program offer belongs to a serial: it is read before the increment and moved to
    // the new serial, so the offer stays with the lengthened message.
    const bool offered = panel.allow_program_for == panel.message_serial;
    panel.message = message_for_bar(*panel.message + "\n→ " + cloud_unreachable_text(*unreachable));
    ++panel.message_serial; // a new text, announced again
    if (offered)
        panel.allow_program_for = panel.message_serial;
    // An error stays an error; otherwise the added sentence makes the message a warning.
    if (!panel.message_is_error)
        panel.message_is_warning = true;
    return true;
}
