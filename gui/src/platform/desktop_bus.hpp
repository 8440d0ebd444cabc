#pragma once

// The desktop session's message bus, through libsystemd's sd-bus: one panel per session (a well-known name, or a
// lock file when the session has no bus), notifications, and files opened in the desktop's own applications.

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

struct BusUnref {
    void operator()(sd_bus* bus) const;
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// The panel's well-known name on the session bus, and the object that answers Activate.
inline constexpr const char* kPanelBusName = "org.vexora.Panel";
inline constexpr const char* kPanelObjectPath = "/org/vexora/Panel";

// The outcome of claiming the session for this panel.
struct InstanceClaim {
    enum Outcome {
        First,     // this is the session's only panel: go on
        Activated, // another panel holds the name and was asked to come to the front
        Locked,    // no session bus, and another panel holds the lock: it cannot be raised from here
    } outcome = First;
    BusPtr bus;         // First with a session bus: the connection that holds the name
    int lock_fd = -1;   // First without a bus: the lock, held until the process ends (the kernel frees it then)
    std::string detail; // for Activated and Locked: a line for standard error
};

// Takes the name on the session bus (asking its holder to come to the front when another panel has it); without
// a session bus, an exclusive flock on `lock_dir`/vexora-panel.lock. Bus calls are bounded by `timeout_ms`.
InstanceClaim claim_instance(const std::string& bus_name, const std::filesystem::path& lock_dir, int timeout_ms = 2000);

// The session claimed for this panel under its bus name (the lock in XDG_RUNTIME_DIR without a bus). Nothing
// when another panel has it: that one was asked to come to the front, and a line saying so is on standard error.
std::optional<InstanceClaim> claim_session_for_panel();

// A connection to the session bus, or nothing when there is none.
BusPtr connect_session_bus(int timeout_ms = 2000);

// A desktop notification: critical ones (urgency 2) stay until dismissed and offer the two actions
// "restart" ("Redémarrer") and "open" ("Ouvrir le panneau").
struct DesktopNotice {
    std::string summary;
    std::string body;
    bool critical = false;
};

// What the desktop asks of the window.
struct DesktopRequest {
    enum Kind {
        Activate,   // a second launch, or "Ouvrir le panneau" on a notification: bring the window to the front
        Restart,    // "Redémarrer" on a notification
        OpenFailed, // a file could not be opened: `text` says why
    } kind;
    std::string text;
};

// Opens the file or folder with xdg-open, started on its own (the path is its one argument, no shell), waited for
// by a thread of its own. When it cannot start, or ends with a failure (no application for the file: status 3; the
// application failed: 4), `on_failure` gets "PATH : why" — at once when it cannot start, else from that thread.
void open_with_xdg_open(const std::filesystem::path& path, std::function<void(std::string)> on_failure);
// Why xdg-open failed, from its wait status ("aucune application …, code 3").
std::string xdg_open_failure(int wait_status);

// The bus's worker: one thread that alone uses the connection. The window hands it notices and files to open
// through a queue; it hands back the desktop's requests through another and calls `wake` (from its thread) after
// each. Notices replace the last one shown (its id) rather than adding another.
class DesktopBus {
public:
    DesktopBus(BusPtr bus, std::function<void()> wake);
    ~DesktopBus();
    DesktopBus(const DesktopBus&) = delete;
    DesktopBus& operator=(const DesktopBus&) = delete;

    void notify(DesktopNotice notice);
    // Through the desktop portal's OpenFile when the bus has it, else xdg-open.
    void open(std::filesystem::path path);
    // The requests waiting, oldest first.
    std::vector<DesktopRequest> take_requests();

    struct Command;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
