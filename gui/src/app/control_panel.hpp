#pragma once

#include "app/driver_guard.hpp"
#include "app/status_channel.hpp"
#include "config/driver_config.hpp"
#include "driver/driver_control.hpp"
#include "driver/driver_status.hpp"
#include "platform/process.hpp"
#include "service/service.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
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
    // Counts the messages reported: the same text reported again is a new message, announced again.
    std::uint64_t message_serial = 0;
    Tab tab = Tab::Dashboard;
    StatusReceiver status_rx;
    // The poller's address: each saved host and port goes to it, and it probes there at once.
    AddressSender address_tx;
    std::optional<ChildProcess> driver_child;
    ServiceState service_state = ServiceState::NotInstalled;

    // Children the panel let go of (replaced by a later start): reaped each frame once they end.
    std::vector<ChildProcess> released_children;
    // The native single-file open dialog with this title: a path, or nothing when cancelled or unavailable.
    // Set by the shell, which knows the window the dialog belongs to; no dialog while it is empty.
    std::function<std::optional<std::string>(const std::string& title)> pick_file;
    // The desktop's PRIMARY selection: text selected in a field is offered there, a middle click pastes it.
    std::function<void(const std::string&)> set_primary_selection;
    std::function<std::string()> get_primary_selection;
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
    // Closing with unsaved edits asks first; the shell closes the window once `close_confirmed` is set.
    bool close_asked = false;
    bool close_confirmed = false;
    // The watch on the driver's end: its own child's at once, outages, the journal lines.
    DriverGuard guard;

    // Applies the theme, loads the configuration, starts the status poller (calling `wake` after each of its
    // results, from its own thread) and queries the user service once: it takes the result of `service_query`
    // when one was started earlier, else it asks now.
    static ControlPanel create(ImGuiContext* context, std::function<void()> wake = {},
                               std::future<ServiceState> service_query = {});

    // Takes every waiting poller result, the newest one winning, and looks at the driver's end (watch_driver);
    // true when the window must be drawn again.
    bool collect_status();

    // Draws one frame: between ImGui::NewFrame and ImGui::Render.
    void update(ImGuiContext* context);

    // Called once the configuration is saved: its host and port go to the poller, and the form has no unsaved
    // edits any more.
    void follow_saved_address();
    bool has_unsaved_edits() const { return config != saved_config; }
    // The window's close button, Ctrl+Q or Ctrl+W: true when the window may close now; with unsaved edits, the
    // panel asks first ("Enregistrer", "Fermer sans enregistrer", "Annuler").
    bool request_close();

    // Reports an action's outcome in the message bar.
    void report(const ActionOutcome& outcome);
    void report(std::string text, bool is_error);
};
