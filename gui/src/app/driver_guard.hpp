#pragma once

#include "config/driver_config.hpp"
#include "platform/desktop_bus.hpp"
#include "platform/exit_watch.hpp"
#include "platform/failure.hpp"
#include "platform/log_tail.hpp"
#include "platform/process_table.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

struct ControlPanel;

// What the panel keeps to see the driver end at once and to tell the user: the watch on its own child, the watch
// on a driver it did not start (the process listening on the driver's port), how the last run ended, the tail of
// driver.log, and the user service's journal lines.
struct DriverGuard {
    // Set by the shell: wakes the window loop (from any thread); shows a notice on the desktop and asks for the
    // window's attention; opens a file or folder in the desktop's own application. Each may be empty.
    std::function<void()> wake;
    std::function<void(const DesktopNotice&)> notify;
    std::function<void(const std::filesystem::path&)> open_in_desktop;

    std::unique_ptr<ExitWatch> exit_watch;
    pid_t watched_pid = -1;
    // A driver the panel did not start, held by a pidfd so its end is seen even between two probes.
    std::optional<ProcessHandle> outside;
    std::unique_ptr<ExitWatch> outside_watch;
    // How the panel's own last run ended, for the journal card: "terminé avec le code 3 à 10:42", and whether that
    // was a clean end (code 0, or stopped by the user).
    struct RunEnd {
        std::string text;
        bool clean = false;
    };
    std::optional<RunEnd> last_run_end;
    LogTail driver_log{12};
    // The last start that went ahead (the panel's own, or the service's): when, with which settings, and driver.log's
    // size before it (the run's own lines come after; -1 for the service's driver, which writes to its journal). An
    // end within kEarlyEnd of it is explained with the cause that holds then.
    struct Run {
        DriverConfig config;
        std::chrono::steady_clock::time_point at;
        off_t log_size = -1;
    };
    std::optional<Run> run;
    static constexpr std::chrono::seconds kEarlyEnd{30};

    // The user service's journal (terminal escapes taken out), read off the window's thread, again at most every 3
    // seconds while shown.
    std::optional<std::expected<std::string, Failure>> service_journal;
    std::future<std::expected<std::string, Failure>> service_journal_reading;
    std::chrono::steady_clock::time_point service_journal_read_at{};

    // The look at the driver's port after a stop, on a thread of its own: who holds it, if anyone does (a supervisor
    // that started the driver again). Dropped by a start.
    struct PortCheck {
        std::mutex mutex;
        bool done = false;
        std::optional<std::string> holder;
    };
    std::shared_ptr<PortCheck> port_check;
    std::uint16_t port_check_port = 0;
};

// After a stop: looks at the port now and, if it is free, once more `recheck` later, on a thread of its own;
// watch_driver reports a holder in the message bar.
void check_port_after_stop(ControlPanel& panel, std::uint16_t port, std::chrono::milliseconds recheck);

// "14:02": the local time now, as the journal card names the moment of an event.
std::string clock_time();

// Follows driver_child (a watch on each new one) and reports its end at once into the driver's state (message,
// last run); sees the end of a watched outside driver. True when something changed.
bool watch_driver(ControlPanel& panel);

// A driver's end as the message bar says it: `message`, explained (start_check's explain_end) with the cause that
// holds now when the run ended within its first kEarlyEnd, and the last line the run wrote to driver.log.
std::string explain_run_end(const ControlPanel& panel, std::string_view message);

// In cloud mode, looks at the cloud service (one lookup, one connection, 3 s at most) on a thread of its own; its
// sentence joins the message showing now, if it still shows when the answer comes (`take_cloud_check`).
void check_cloud_in_background(ControlPanel& panel, const DriverConfig& config);
// Adds a finished cloud check's sentence to its message; true when the message changed.
bool take_cloud_check(ControlPanel& panel);

// Watches the process that answers on the driver's port when it is the driver and not the panel's own child.
void watch_outside_driver(ControlPanel& panel, pid_t pid);

// Reads driver.log's tail again when the file changed; true when its lines changed.
bool refresh_driver_log(ControlPanel& panel);

// Starts a read of the service's journal when the last one is older than 3 seconds, and takes a finished one.
void refresh_service_journal(ControlPanel& panel);
