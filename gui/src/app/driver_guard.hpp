#pragma once

#include "app/outage_watch.hpp"
#include "platform/child_watch.hpp"
#include "platform/desktop_bus.hpp"
#include "platform/log_tail.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct ControlPanel;

// What the panel keeps to see the driver end at once and to tell the user: the watch on its own child, how the
// last run ended, the tail of driver.log, the outage notices, and the user service's journal lines.
struct DriverGuard {
    // Set by the shell: wakes the window loop (from any thread); shows a notice on the desktop and asks for the
    // window's attention; opens a file or folder in the desktop's own application. Each may be empty.
    std::function<void()> wake;
    std::function<void(const DesktopNotice&)> notify;
    std::function<void(const std::filesystem::path&)> open_in_desktop;

    std::unique_ptr<ExitWatch> exit_watch;
    pid_t watched_pid = -1;
    std::optional<std::string> last_run_end; // "terminé avec le code 3", for the journal card
    LogTail driver_log{12};
    OutageWatch outage;

    // The user service's journal, read off the window's thread, again at most every 3 seconds while shown.
    std::optional<std::expected<std::string, std::string>> service_journal;
    std::future<std::expected<std::string, std::string>> service_journal_reading;
    std::chrono::steady_clock::time_point service_journal_read_at{};
};

// The panel's own stop (dashboard, a save's restart, the service's stop or removal): the end that follows is no
// outage.
void note_own_stop(ControlPanel& panel);

// Starts the driver as the dashboard's "▶  Démarrer" does (a notification's "Redémarrer" too), and watches it.
void start_driver_now(ControlPanel& panel);

// Per frame and on every wake: follows driver_child (a watch on each new one), reports its end at once (message,
// last run, notice), and turns status changes into outage notices. True when the window must be drawn again.
bool watch_driver(ControlPanel& panel);

// Reads driver.log's tail again when the file changed; true when its lines changed.
bool refresh_driver_log(ControlPanel& panel);

// Starts a read of the service's journal when the last one is older than 3 seconds, and takes a finished one.
void refresh_service_journal(ControlPanel& panel);
