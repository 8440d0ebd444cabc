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
    Tab tab = Tab::Dashboard;
    StatusReceiver status_rx;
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
    // The longest wait before the shell draws the next frame.
    std::chrono::milliseconds next_frame_within{3000};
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

    // Reports an action's outcome in the message bar.
    void report(const ActionOutcome& outcome);
    void report(std::string text, bool is_error);
};
