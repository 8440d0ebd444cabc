#pragma once

#include "app/driver_guard.hpp"
#include "app/driver_state.hpp"
#include "app/status_channel.hpp"
#include "config/driver_config.hpp"
#include "driver/cloud_link.hpp"
#include "driver/launcher.hpp"
#include "driver/probe.hpp"
#include "driver/stopper.hpp"
#include "platform/process.hpp"
#include "platform/serial_ports.hpp"
#include "service/service.hpp"
#include "service/unit_watch.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImGuiContext;

enum class Tab : std::uint8_t { Dashboard = 0, Settings = 1, Service = 2 };

// Everything the window holds. Pages read and change these members directly.
struct ControlPanel {
    DriverStatus status;
    DriverConfig config;
    std::optional<std::string> message;
    bool message_is_error = false;
    // A success that says what will not work (amber, "⚠ "): set only by `report_warning`.
    bool message_is_warning = false;
    // Counts the messages reported: the same text reported again is a new message, announced again.
    std::uint64_t message_serial = 0;
    Tab tab = Tab::Dashboard;
    StatusReceiver status_rx;
    // The poller's address: each saved host and port goes to it, and it probes there at once.
    AddressSender address_tx;
    std::optional<ChildProcess> driver_child;
    // The user service as the service manager last reported it; Reading until its first report.
    ServiceState service_state = ServiceState::NotInstalled;
    // The driver's state, from every piece of news in order; everything the window says of the driver comes from it.
    DriverState driver;
    // A refresh's probe sends its result here, beside the poller's; the unit's states arrive on `unit_rx`. Both
    // wake the window as the poller does.
    std::optional<StatusSender> status_tx;
    ChannelReceiver<UnitState> unit_rx;
    std::shared_ptr<UnitWatch> unit_watch;

    // Whether the panel opens with the user's session (its autostart entry), read when the service page first shows.
    std::optional<bool> autostart;
    // The settings the running driver was started with (or found running under, for one the panel did not start):
    // a stop looks for that program on that port, even once the form or the save names another.
    std::optional<DriverConfig> running_as;
    // The program the message bar offers to let run (« Autoriser son lancement »), while the message with this serial
    // shows: the panel's start found it without its execute bit, and the user owns it.
    std::optional<std::string> allow_program;
    std::uint64_t allow_program_for = 0;
    // The cloud service's check after a start or an early end (one lookup, one connection, on its own thread): its
    // sentence joins the message with this serial when it comes, if that message still shows.
    std::future<std::optional<Failure>> cloud_check;
    std::uint64_t cloud_check_for = 0;
    // "Tester la connexion": the test under way on its own thread, and what the last one found.
    std::future<LinkReport> link_test;
    std::optional<LinkReport> link_test_result;
    // The serial devices present, read from `serial_sources` again when a page that shows them is drawn and the last
    // read is older than kSerialRescan (see `follow_serial_ports`).
    SerialSources serial_sources = SerialSources::from_environment();
    std::vector<SerialPort> serial_ports;
    std::optional<std::chrono::steady_clock::time_point> serial_read_at;
    static constexpr std::chrono::milliseconds kSerialRescan{2000};
    bool serial_picker_open = false; // the list under "Port série" shows
    bool serial_take_ids = false;    // picking a device fills VID and PID too
    // The driver's processes a stop left running (deaf to SIGTERM, or suspended): "Forcer l'arrêt" ends them.
    std::vector<pid_t> stubborn;
    // Children the panel let go of (replaced by a later start): reaped each frame once they end.
    std::vector<ChildProcess> released_children;
    // The native single-file open dialog with this title: a path, or nothing when cancelled; when no dialog can be
    // shown at all, why not. Set by the shell, which knows the window the dialog belongs to; no dialog while it is
    // empty.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& title)> pick_file;
    // The desktop's PRIMARY selection: text selected in a field is offered there, a middle click pastes it.
    std::function<void(const std::string&)> set_primary_selection;
    std::function<std::string()> get_primary_selection;
    // The waits of a start and a stop, and the pause in a save's restart (shorter in the tests).
    DriverTimings timings;
    // The shell lays out a frame at the latest this long after the last one, even when nothing asked for one.
    std::chrono::milliseconds next_frame_within{3000};
    // The control that last had the keyboard focus, and its window (ImGui ids): focus that lands on nothing
    // comes back to it after Escape; when it went away, to the control now at its place in Tab's order
    // (`focus_place`, from the next frame), else to the page's first control.
    unsigned int focus_id = 0;
    unsigned int focus_window_id = 0;
    int focus_place = -1;
    bool focus_page_first = false;
    bool focus_shown = false; // the focus ring showed on that control (keyboard use)
    // The focus came with a click (on that control, or on one that went away): it is the user's, as on a desktop,
    // though no ring shows. The focus ImGui gives the first control at the start is not: nothing is focused for
    // assistive tools until the first key or click.
    bool focus_from_pointer = false;
    unsigned int focus_seen = 0; // the focus as last looked at
    // The control that has the focus as a desktop would tell it: 0 while the focus is only ImGui's start.
    unsigned int reported_focus() const;
    // The settings as last loaded or saved: the form differs from them while it has unsaved edits.
    DriverConfig saved_config;
    // The configuration directory as found at the start of this frame (config_dir, which creates it again when it
    // was deleted): what the footer, the journal card and the frame's own reads of driver.log use.
    std::filesystem::path config_directory;
    // Closing with unsaved edits asks first; the shell closes the window once `close_confirmed` is set.
    bool close_asked = false;
    bool close_confirmed = false;
    // The watch on the driver's end: its own child's at once, outages, the journal lines.
    DriverGuard guard;
    // What the state file says of the driver for the next panel: it should be running (seen up, not stopped by the
    // user since). Kept in $XDG_STATE_HOME/vexora-panel/driver-running.
    bool remembered_running = false;

    // Applies the theme, loads the configuration, starts the status poller and the watch on the user service's
    // unit (each calls `wake` after each of its results, from its own thread). Nothing here waits for the service
    // manager: the service shows as being read until its first report.
    static ControlPanel create(ImGuiContext* context, std::function<void()> wake = {}, bool follow_service = true);

    // Takes the news in order (the end of the driver, the unit's states, the probes) into the driver's state, and
    // sends the notices it gives; true when the window must be drawn again.
    bool collect_status();
    // The unit's state read again (after an action on the service), taken at once where it can be.
    void read_service_again();

    // Draws one frame: between ImGui::NewFrame and ImGui::Render.
    void update(ImGuiContext* context);

    // Called once the configuration is saved: its host and port (and the driver program) go to the poller, and the
    // form has no unsaved edits any more.
    void follow_saved_address();
    bool has_unsaved_edits() const { return config != saved_config; }
    // The window's close button, Ctrl+Q or Ctrl+W: true when the window may close now; with unsaved edits, the
    // panel asks first ("Enregistrer", "Fermer sans enregistrer", "Annuler"), and while the driver it started still
    // runs it says that the panel will no longer watch it ("Fermer", "Annuler").
    bool request_close();
    // While the driver the panel started runs: the line that says closing leaves it unwatched.
    std::optional<std::string> unwatched_after_close() const;

    // Writes the state file when what the driver's state expects has changed.
    void remember_driver_state();

    // Takes the message away with its error or warning look (the bar's ×).
    void dismiss_message();
    // Reads the serial devices again when the last read is older than kSerialRescan; called by the pages that show
    // them, so what they show follows devices plugged and unplugged. With `ask_frame` (the picker's open list) a
    // frame is asked for by the next read; without it (the dashboard's line) the next periodic frame reads again.
    void follow_serial_ports(bool ask_frame);

    // Reports an action's outcome in the message bar.
    void report(const ActionOutcome& outcome);
    void report(std::string text, bool is_error);
    // Reports a done action that leaves something that will not work: shown in amber, not as a failure.
    void report_warning(std::string text);
};
