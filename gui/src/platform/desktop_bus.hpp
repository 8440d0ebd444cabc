#pragma once

// The desktop session's message bus, through libsystemd's sd-bus: one panel per session (a well-known name, or a
// lock file when the session has no bus), notifications, and files opened in the desktop's own applications.

#include "platform/instance_door.hpp"

#include <cstdint>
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

// Why the holder of the panel's bus name did not come to the front: another account's, or no panel's answer to
// Activate (the bus's own error message, or the call's failure).
struct BusHolderRefusal {
    std::string name;         // the bus name
    std::optional<pid_t> pid; // the holder's, when the bus tells
    std::optional<uid_t> uid; // the holder's, when the bus tells
    bool other_account = false;
    std::string bus_error; // the error the holder (or the bus) answered with, as it says it; may be empty
    Failure failure;       // the call's, when there is no such message: "sd_bus_call" with its error number
};

// The outcome of claiming the session for this panel.
struct InstanceClaim {
    enum Outcome {
        First,   // this is the session's only panel of this user: go on
        Another, // another panel of this user runs: it was asked to come to the front (`answered` says whether it did)
    } outcome = First;
    BusPtr bus;            // First with a session bus: the connection (holding the name when `named`)
    bool named = false;    // the bus name is this panel's
    DoorClaim door;        // the lock and the door (held until the process ends; the kernel frees them then)
    bool answered = false; // Another: it came to the front
    std::optional<BusHolderRefusal> bus_refusal; // the name's holder did not answer as a panel
    std::optional<KnockFailure> knock_failure;   // Another: its door did not answer either
    std::optional<Failure> name_refused;         // First: the bus refused the name ("sd_bus_request_name")
};

// What the claim has to say, one line: for Another, whether the panel came to the front (and why not); for First,
// what could not be taken and why, when one panel per session is no longer sure. Empty when there is nothing to say
// (the abstract socket standing in for the lock keeps one panel per user).
std::string instance_claim_text(const InstanceClaim& claim);

// Claims the session: the lock in `runtime_dir` (or the abstract socket `abstract_name`), then the name on the
// session bus. A panel of this user found through either is asked to come to the front, handed `token` (an
// activation token, or empty), through the bus's org.freedesktop.Application.Activate or else the door. A name held
// by something that does not answer Activate as a panel of this user does within 1 s is no reason to leave: this
// panel runs and `bus_refusal` says why it has no name. Bus calls are bounded by `timeout_ms`.
InstanceClaim claim_instance(const std::string& bus_name, const std::filesystem::path& runtime_dir,
                             int timeout_ms = 2000, const std::string& token = {},
                             const std::string& abstract_name = abstract_door_name());

// The session claimed for this panel under its bus name and the lock in XDG_RUNTIME_DIR, handing on this launch's
// activation token (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID). Nothing when another panel has it: a line saying
// so (and whether it came to the front) is on standard error. What a claim returned has to say is on standard error
// too.
std::optional<InstanceClaim> claim_session_for_panel();

// This launch's activation token from the environment: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty when
// neither is set.
std::string activation_token_from_environment();

// A connection to the session bus, or nothing when there is none.
BusPtr connect_session_bus(int timeout_ms = 2000);

// A desktop notification: critical ones (urgency 2) stay until dismissed and offer the two actions
// "restart" ("Redémarrer") and "open" ("Ouvrir le panneau").
struct DesktopNotice {
    std::string summary;
    std::string body;
    bool critical = false;
};

// A file or folder that could not be opened in the desktop's application, and why.
struct OpenFailure {
    enum class Step : std::uint8_t {
        Open,   // the file could not be opened to hand it to the portal: `failure`
        Spawn,  // xdg-open could not be started: `failure`
        Opener, // xdg-open ended with a failure: `failure` is Kind::Exited with its wait status
    } step = Step::Open;
    std::filesystem::path path;
    Failure failure;
};

// "PATH : why": "/home/ana/driver.log : l'application du bureau n'a pas pu l'ouvrir (xdg-open, code 4)".
std::string open_failure_text(const OpenFailure& failure);

// What the desktop asks of the window.
struct DesktopRequest {
    enum Kind {
        Activate,   // a second launch, or "Ouvrir le panneau" on a notification: bring the window to the front, with
                    // the activation token in `token` (empty when none was given)
        Restart,    // "Redémarrer" on a notification
        OpenFailed, // a file could not be opened: `open_failure` says why
    } kind;
    std::string token;
    OpenFailure open_failure;
};

// Opens the file or folder with xdg-open, started on its own (the path is its one argument, no shell), waited for
// by a thread of its own. When it cannot start, or ends with a failure (no application for the file: status 3; the
// application failed: 4), `on_failure` is told — at once when it cannot start, else from that thread.
void open_with_xdg_open(const std::filesystem::path& path, std::function<void(OpenFailure)> on_failure);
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
    // Adds a request as if the bus had brought it (a knock on the door), and wakes the window.
    void post(DesktopRequest request);

    struct Command;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
