/*
 * Connects to the session bus, keeps the panel to one instance per user, and runs a worker thread
 * that owns the bus connection. The instance claim takes a lock door first; the bus name is tried
 * either to activate an existing panel or to claim the name for this one. The UI side and the
 * worker share only a Shared block. Under its mutex, the UI queues Commands (Notify, Open, Quit)
 * and writes the eventfd to wake the worker's poll. The worker turns notification signals and
 * Activate calls into DesktopRequests, which take_requests hands back. Once the worker ends, alive
 * is false: notices are dropped and files go straight to xdg-open.
 */
#include "platform/desktop_bus.hpp"
#include "platform/unique_fd.hpp"

#include "platform/bus_handles.hpp"
#include "platform/process.hpp"
#include "platform/session_bus.hpp"
#include "platform/system_text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

// Flushes queued outgoing messages before closing and dropping the connection, so a reply sent
// just before the owner goes is not lost.
void BusUnref::operator()(sd_bus* bus) const {
    sd_bus_flush_close_unref(bus);
}

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenUri = "org.freedesktop.portal.OpenURI";
// sd-bus timeouts are in microseconds: 5 s for Notify and the portal's OpenFile, 1 s for the
// CloseNotification sent while quitting.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;
constexpr std::uint64_t kCloseTimeoutUs = 1'000'000;
constexpr const char* kApplicationInterface = "org.freedesktop.Application";

} // namespace

// Builds a private connection rather than the library's default one, so the timeout and fd passing
// apply to it alone. fd passing is needed for the portal's OpenFile, whose file travels as a
// handle. The timeout is given in ms and set in µs, e.g. 2000 ms becomes 2 000 000 µs. Any failed
// step returns nullptr.
BusPtr connect_session_bus(int timeout_ms) {
    const std::optional<std::string> address = session_bus_address();
    if (!address)
        return nullptr;
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0)
        return nullptr;
    // Owned from here, so each early return below frees the half-built connection.
    BusPtr bus(raw);
    if (sd_bus_set_address(raw, address->c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_set_method_call_timeout(raw, static_cast<std::uint64_t>(timeout_ms) * 1000) < 0 ||
        sd_bus_negotiate_fds(raw, 1) < 0 || sd_bus_start(raw) < 0)
        return nullptr;
    return bus;
}

namespace {

// How long a holder of the name has to answer Activate as a panel does.
constexpr int kActivateLimitMs = 1000;

// Asks the holder of `bus_name` to come to the front through org.freedesktop.Application.Activate, its platform
// data carrying `token`. Succeeds when a connection of this user answered without error within `timeout_ms`; says
// otherwise who holds the name and what went wrong.
std::expected<void, BusHolderRefusal> activate_over_bus(sd_bus* bus, const std::string& bus_name,
                                                        const std::string& token, int timeout_ms) {
    // The holder's name is known from the start; its uid and pid are filled in only when the bus
    // reveals them.
    BusHolderRefusal refusal{.name = bus_name};
    sd_bus_creds* raw_creds = nullptr;
    if (sd_bus_get_name_creds(bus, bus_name.c_str(), SD_BUS_CREDS_UID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID,
                              &raw_creds) >= 0) {
        uid_t u = 0;
        pid_t p = 0;
        // The effective uid is preferred; the real uid is used only when the effective one is
        // unavailable.
        if (sd_bus_creds_get_euid(raw_creds, &u) >= 0 || sd_bus_creds_get_uid(raw_creds, &u) >= 0)
            refusal.uid = u;
        if (sd_bus_creds_get_pid(raw_creds, &p) >= 0)
            refusal.pid = p;
        sd_bus_creds_unref(raw_creds);
    }
    // A holder from another account is refused without being called. When the uid is unknown, the
    // call is still made.
    if (refusal.uid && *refusal.uid != ::geteuid()) {
        refusal.other_account = true;
        return std::unexpected(std::move(refusal));
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, bus_name.c_str(), kPanelObjectPath, kApplicationInterface,
                                           "Activate");
    MessagePtr message(raw);
    if (r >= 0) {
        // With no token the platform data is an empty dict. Otherwise both keys carry the same
        // token, so a receiver that reads either one finds it.
        if (token.empty())
            r = sd_bus_message_append(raw, "a{sv}", 0);
        else
            r = sd_bus_message_append(raw, "a{sv}", 2, "activation-token", "s", token.c_str(), "desktop-startup-id",
                                      "s", token.c_str());
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    // Blocks for at most timeout_ms, e.g. 1000 ms becomes 1 000 000 µs; the reply's body is never
    // read.
    if (r >= 0)
        r = sd_bus_call(bus, raw, static_cast<std::uint64_t>(timeout_ms) * 1000, &error.error, &reply);
    sd_bus_message_unref(reply);
    if (r >= 0)
        return {};
    // The holder's own error message is kept beside the call failure; holder_refusal_text prefers
    // it. The failure stores -r, so it holds a positive errno.
    if (error.error.message)
        refusal.bus_error = error.error.message;
    refusal.failure = Failure{"sd_bus_call", -r, bus_name};
    return std::unexpected(std::move(refusal));
}

constexpr const char* kAlreadyOpen = "Vexora Panel est déjà ouvert dans cette session";

// "le processus 1234 (uid 1000), qui ne répond pas comme le panneau (…)".
std::string holder_refusal_text(const BusHolderRefusal& refusal) {
    // An unknown pid shows as "?", and the uid part is left out when the uid is unknown.
    const std::string holder = "le processus " + (refusal.pid ? std::to_string(*refusal.pid) : std::string("?")) +
                               (refusal.uid ? " (uid " + std::to_string(*refusal.uid) + ")" : std::string());
    if (refusal.other_account)
        return holder + ", d'un autre compte";
    return holder + ", qui ne répond pas comme le panneau (" +
           (refusal.bus_error.empty() ? failure_text(refusal.failure) : refusal.bus_error) + ")";
}

} // namespace

// The door is claimed first. When another panel holds it, the outcome is Another: that panel is
// asked to come forward over the bus, then by knocking on its door if the bus got no answer.
// Otherwise the bus name is requested. A holder that answers Activate also makes the outcome
// Another. Any other result leaves the outcome as initialised, with the reasons recorded.
InstanceClaim claim_instance(const std::string& bus_name, const std::filesystem::path& runtime_dir, int timeout_ms,
                             const std::string& token, const std::string& abstract_name) {
    InstanceClaim claim;
    claim.door = claim_door(runtime_dir, abstract_name);
    BusPtr bus = connect_session_bus(timeout_ms);
    // The activation wait is capped, e.g. a 2000 ms timeout gives the holder 1000 ms to answer.
    const int answer_ms = std::min(timeout_ms, kActivateLimitMs);
    if (claim.door.state == DoorClaim::Taken) {
        // Another panel of this user holds the lock: through its bus name when it has one, else its door.
        claim.outcome = InstanceClaim::Another;
        if (bus) {
            auto activated = activate_over_bus(bus.get(), bus_name, token, answer_ms);
            claim.answered = activated.has_value();
            if (!activated)
                claim.bus_refusal = std::move(activated.error());
        }
        if (!claim.answered) {
            auto knocked = knock(claim.door.door, token, answer_ms);
            claim.answered = knocked.has_value();
            if (!knocked)
                claim.knock_failure = std::move(knocked.error());
        }
        return claim;
    }
    if (bus) {
        // Flags 0 neither replace an owner nor queue behind one, so a held name fails at once with
        // -EEXIST.
        const int r = sd_bus_request_name(bus.get(), bus_name.c_str(), 0);
        if (r >= 0) {
            claim.named = true;
        } else if (r == -EEXIST) {
            // A panel whose lock this one could not see (another runtime folder), or something else entirely.
            auto activated = activate_over_bus(bus.get(), bus_name, token, answer_ms);
            if (activated) {
                claim.outcome = InstanceClaim::Another;
                claim.answered = true;
                return claim;
            }
            claim.bus_refusal = std::move(activated.error());
        } else {
            claim.name_refused = Failure{"sd_bus_request_name", -r, bus_name};
        }
        // The connection is kept even when the name was refused, so the panel can still send
        // notices and open files over it.
        claim.bus = std::move(bus);
    }
    return claim;
}

// Returns an empty string when nothing is worth saying: a single instance is assured and no bus
// problem arose.
std::string instance_claim_text(const InstanceClaim& claim) {
    if (claim.outcome == InstanceClaim::Another) {
        if (claim.answered)
            return std::string(kAlreadyOpen) + " : sa fenêtre est mise au premier plan.";
        // The bus's holder is named when it was asked (it is the first way), else the door.
        const std::string why = claim.bus_refusal     ? holder_refusal_text(*claim.bus_refusal)
                                : claim.knock_failure ? knock_failure_text(*claim.knock_failure)
                                                      : std::string();
        return std::string(kAlreadyOpen) + ", mais il ne répond pas (" + why + ").";
    }
    // The abstract socket standing in for the lock keeps one panel per user: only a lock or door that could not be
    // had at all is worth a word.
    std::string notes =
        claim.door.state == DoorClaim::None || !claim.door.listen_fd ? door_claim_note(claim.door) : std::string();
    // Notes are joined with " ; ", with no separator before the first one.
    const auto add_note = [&](const std::string& text) { notes += (notes.empty() ? "" : " ; ") + text; };
    if (claim.bus_refusal)
        add_note("le nom " + claim.bus_refusal->name + " est tenu par " + holder_refusal_text(*claim.bus_refusal));
    else if (claim.name_refused)
        add_note("le bus de session refuse le nom " + claim.name_refused->object + " (" +
                 failure_text(*claim.name_refused) + ")");
    if (notes.empty())
        return {};
    return "Une seule fenêtre par session n'est pas garantie : " + notes + ".";
}

// XDG_ACTIVATION_TOKEN wins over DESKTOP_STARTUP_ID. Empty values and values that are not valid
// UTF-8 are skipped, since the token is later sent as a bus string.
std::string activation_token_from_environment() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && *value && is_valid_utf8(value))
            return value;
    return {};
}

// Exit codes 1 to 4 get their own wording. Any other code, or a status that is neither an exit nor
// a signal (shown as code -1), gets the general text. For example, exit 3 reads "aucune
// application… (xdg-open, code 3)".
std::string xdg_open_failure(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return "xdg-open a été interrompu (signal " + std::to_string(WTERMSIG(wait_status)) + ")";
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    std::string why;
    switch (code) {
    case 1:
        why = "xdg-open a refusé ses arguments";
        break;
    case 2:
        why = "le fichier est introuvable";
        break;
    case 3:
        why = "aucune application du bureau ne sait l'ouvrir (outil requis introuvable)";
        break;
    case 4:
        why = "l'application du bureau n'a pas pu l'ouvrir";
        break;
    default:
        why = "xdg-open a échoué";
    }
    return why + " (xdg-open, code " + std::to_string(code) + ")";
}

std::string open_failure_text(const OpenFailure& failure) {
    const std::string path = failure.path.string() + " : ";
    switch (failure.step) {
    // A failed open has no wording of its own and falls through to the general failure text.
    case OpenFailure::Step::Open:
        break;
    case OpenFailure::Step::Spawn:
        return path + "xdg-open ne peut pas être lancé : " + failure_text(failure.failure);
    case OpenFailure::Step::Opener:
        return path + xdg_open_failure(failure.failure.wait_status);
    }
    return path + failure_text(failure.failure);
}

// Spawns xdg-open in a new session with all three streams on /dev/null. A detached thread then
// waits for it. on_failure may be empty, and it is called on that detached thread, so it must be
// callable from any thread.
void open_with_xdg_open(const std::filesystem::path& path, std::function<void(OpenFailure)> on_failure) {
    auto child = spawn_process({.program = "xdg-open",
                                .args = {path.string()},
                                .stdin_target = StreamTarget::null(),
                                .stdout_target = StreamTarget::null(),
                                .stderr_target = StreamTarget::null(),
                                .new_session = true});
    if (!child) {
        if (on_failure)
            on_failure({.step = OpenFailure::Step::Spawn, .path = path, .failure = std::move(child.error())});
        return;
    }
    try {
        std::thread([child = std::move(*child), path, on_failure = std::move(on_failure)]() mutable {
            const auto status = child.wait();
            // Only a nonzero status is reported. When waiting itself fails, the outcome is unknown
            // and nothing is said.
            if (status && *status != 0 && on_failure)
                on_failure({.step = OpenFailure::Step::Opener,
                            .path = path,
                            .failure = {.call = "xdg-open",
                                        .object = path.string(),
                                        .kind = Failure::Kind::Exited,
                                        .wait_status = *status}});
        }).detach();
    } catch (const std::system_error&) {
        // no thread to wait for it: it stays a zombie until the panel ends, and its outcome is not known
    }
}

// The notice field is used only by Notify and the path field only by Open.
struct DesktopBus::Command {
    enum Kind { Notify, Open, Quit } kind;
    DesktopNotice notice;
    std::filesystem::path path;
};

// Held through shared_ptr by DesktopBus, by the worker and by fall_back's callbacks. It therefore
// outlives both threads, even for a detached xdg-open waiter. The mutex guards commands, requests
// and alive. event_fd only wakes the worker's poll.
struct DesktopBus::Shared {
    std::mutex mutex;
    std::deque<Command> commands;
    std::deque<DesktopRequest> requests;
    bool alive = true;
    UniqueFd event_fd;
    std::function<void()> wake;

    // wake runs after the lock is released, so the callback may itself lock or call take_requests.
    void post_request(DesktopRequest request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
        }
        if (wake)
            wake();
    }
};

namespace {

// Everything the worker thread keeps; only that thread touches it.
class Worker {
public:
    Worker(BusPtr bus, std::shared_ptr<DesktopBus::Shared> shared) : bus_(std::move(bus)), shared_(std::move(shared)) {}

    // Each turn drains every ready bus message until sd_bus_process returns 0, then runs the
    // queued commands, then sleeps in poll. The loop ends on a bus error, on Quit or on a poll
    // failure. finish runs on every exit.
    void run() {
        if (!setup()) {
            finish();
            return;
        }
        for (;;) {
            int r;
            while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
            }
            if (r < 0)
                break; // the bus went away
            if (!handle_commands())
                break;
            if (!wait_for_work())
                break;
        }
        finish();
    }

private:
    bool setup() {
        // Without the exported object the panel could not answer Activate, so the worker gives up.
        // The signal matches are asynchronous, and a failure to add one is not checked.
        if (sd_bus_add_object(bus_.get(), nullptr, kPanelObjectPath, &Worker::on_panel_call, this) < 0)
            return false;
        // The match names no sender, so any connection may emit these signals; each handler checks
        // from_server first.
        sd_bus_match_signal_async(bus_.get(), nullptr, nullptr, kNotificationsPath, kNotifications, "ActionInvoked",
                                  &Worker::on_action, nullptr, this);
        sd_bus_match_signal_async(bus_.get(), nullptr, nullptr, kNotificationsPath, kNotifications,
                                  "NotificationClosed", &Worker::on_closed, nullptr, this);
        sd_bus_match_signal_async(bus_.get(), nullptr, nullptr, kNotificationsPath, kNotifications, "ActivationToken",
                                  &Worker::on_activation_token, nullptr, this);
        return true;
    }

    // After this, notify drops notices and open spawns xdg-open itself.
    void finish() {
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
    }

    // False when asked to quit.
    bool handle_commands() {
        // Swapped out under the lock, so the commands run without holding the mutex while the UI
        // keeps queuing.
        std::deque<DesktopBus::Command> commands;
        {
            std::lock_guard lock(shared_->mutex);
            commands.swap(shared_->commands);
        }
        for (auto& command : commands) {
            switch (command.kind) {
            case DesktopBus::Command::Quit:
                // On Quit the waiting notice is dropped. The shown notice is closed once its id is
                // known. The loop then ends.
                waiting_notice_.reset();
                settle_notify(); // the id of a notice still being shown is needed to close it
                close_notice();
                return false;
            case DesktopBus::Command::Notify:
                // Only one Notify is in flight at a time, and a newer notice overwrites the
                // waiting one. For example, three notices arriving during one call send only the
                // third.
                if (notify_in_flight_)
                    waiting_notice_ = std::move(command.notice); // sent once the id of the last one is known
                else
                    send_notice(command.notice);
                break;
            case DesktopBus::Command::Open:
                open_through_portal(command.path);
                break;
            }
        }
        return true;
    }

    // Polls the bus fd for the events sd-bus wants, together with the eventfd. sd-bus gives an
    // absolute CLOCK_MONOTONIC deadline in µs; it is turned into ms rounded up and capped at 60 s.
    // For example, 1500 µs left gives (1500+999)/1000 = 2 ms. A passed deadline gives 0, and
    // UINT64_MAX waits without limit.
    bool wait_for_work() {
        const int bus_fd = sd_bus_get_fd(bus_.get());
        const int events = sd_bus_get_events(bus_.get());
        if (bus_fd < 0 || events < 0)
            return false;
        std::uint64_t until = UINT64_MAX;
        // The return value is ignored; on failure until stays UINT64_MAX, so the wait has no
        // limit.
        sd_bus_get_timeout(bus_.get(), &until);
        int timeout_ms = -1;
        if (until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t now_us =
                static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
            timeout_ms =
                until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{bus_fd, static_cast<short>(events), 0}, {shared_->event_fd.get(), POLLIN, 0}};
        // A signal interrupting poll counts as a wake-up rather than a failure.
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
            return false;
        // Reading the eventfd resets its counter to 0, so the next poll blocks again. Because the
        // fd is non-blocking, the read cannot hang.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(shared_->event_fd.get(), &count, sizeof count);
        }
        return true;
    }

    // The arguments are application name, replaces id, icon, summary, body, actions, hints and
    // timeout. A nonzero notice_id_ replaces the notice on screen instead of adding one. Actions
    // come as key/label pairs, only on critical notices. Each append is skipped once an earlier
    // one failed.
    void send_notice(const DesktopNotice& notice) {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &raw, kNotifications, kNotificationsPath, kNotifications,
                                           "Notify") < 0)
            return;
        MessagePtr message(raw);
        int r = sd_bus_message_append(raw, "susss", "Vexora Driver", notice_id_, "vexora-panel", notice.summary.c_str(),
                                      notice.body.c_str());
        if (notice.critical)
            r = r < 0 ? r : sd_bus_message_append(raw, "as", 4, "restart", "Redémarrer", "open", "Ouvrir le panneau");
        else
            r = r < 0 ? r : sd_bus_message_append(raw, "as", 0);
        r = r < 0 ? r
                  : sd_bus_message_append(raw, "a{sv}", 2, "urgency", "y",
                                          static_cast<std::uint8_t>(notice.critical ? 2 : 1), "desktop-entry", "s",
                                          "vexora-panel");
        // A critical notice stays until it is dismissed or replaced; the other goes after the server's delay.
        r = r < 0 ? r : sd_bus_message_append(raw, "i", notice.critical ? 0 : -1);
        if (r < 0)
            return;
        // A notice counts as in flight only once the call is actually queued; on_notify_reply
        // clears the flag.
        if (sd_bus_call_async(bus_.get(), nullptr, raw, &Worker::on_notify_reply, this, kCallTimeoutUs) >= 0)
            notify_in_flight_ = true;
    }

    // Runs on the worker thread inside sd_bus_process. An error reply leaves notice_id_ and
    // server_ as they were. In every case the notice that was waiting is sent next.
    static int on_notify_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<Worker*>(data);
        self->notify_in_flight_ = false;
        std::uint32_t id = 0;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &id) >= 0) {
            self->notice_id_ = id;
            // The server's own connection: only its signals speak for the notices it shows.
            const char* sender = sd_bus_message_get_sender(reply);
            self->server_ = sender ? sender : "";
        }
        // No notification server: nothing is shown, nothing is said.
        if (self->waiting_notice_) {
            const DesktopNotice next = std::move(*self->waiting_notice_);
            self->waiting_notice_.reset();
            self->send_notice(next);
        }
        return 0;
    }

    // Accepted only from the server and only for the shown notice's nonzero id. The stored token
    // is taken away on every accepted action, so it never serves a later one. "default" is treated
    // like "open"; restart carries no token.
    static int on_action(sd_bus_message* signal, void* data, sd_bus_error*) {
        auto* self = static_cast<Worker*>(data);
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (!self->from_server(signal))
            return 0; // another program on the bus cannot press the notice's buttons
        if (sd_bus_message_read(signal, "us", &id, &key) < 0 || id == 0 || id != self->notice_id_ || !key)
            return 0;
        const std::string_view action(key);
        std::string token = std::exchange(self->action_token_, {});
        if (action == "restart")
            self->shared_->post_request({DesktopRequest::Restart, {}});
        else if (action == "open" || action == "default")
            self->shared_->post_request({DesktopRequest::Activate, std::move(token)});
        return 0;
    }

    // Clearing the id makes the next Notify create a new notice instead of replacing one that is
    // gone.
    static int on_closed(sd_bus_message* signal, void* data, sd_bus_error*) {
        auto* self = static_cast<Worker*>(data);
        std::uint32_t id = 0;
        if (self->from_server(signal) && sd_bus_message_read(signal, "u", &id) >= 0 && id != 0 &&
            id == self->notice_id_)
            self->notice_id_ = 0; // gone: the next notice is a new one
        return 0;
    }

    // Calls on the panel's own object: org.freedesktop.Application's Activate brings the window to the front, with
    // the activation token of its platform data ("activation-token", else "desktop-startup-id").
    static int on_panel_call(sd_bus_message* call, void* data, sd_bus_error*) {
        // Returning 0 without replying lets sd-bus answer the unknown method itself.
        auto* self = static_cast<Worker*>(data);
        if (!sd_bus_message_is_method_call(call, kApplicationInterface, "Activate"))
            return 0; // anything else: the library answers that there is no such method
        std::string token, startup_id;
        if (sd_bus_message_enter_container(call, 'a', "{sv}") >= 0) {
            // Each dict entry is read as key then variant. A wanted key whose variant holds a
            // string is read. Any other variant is skipped; if skipping fails, parsing stops.
            while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
                const char* key = nullptr;
                if (sd_bus_message_read(call, "s", &key) < 0 || !key)
                    break;
                const std::string_view name(key);
                const char* value = nullptr;
                if ((name == "activation-token" || name == "desktop-startup-id") &&
                    sd_bus_message_enter_container(call, 'v', "s") > 0) {
                    if (sd_bus_message_read(call, "s", &value) >= 0 && value && is_valid_utf8(value))
                        (name == "activation-token" ? token : startup_id) = value;
                    sd_bus_message_exit_container(call);
                } else if (sd_bus_message_skip(call, "v") < 0) {
                    break;
                }
                sd_bus_message_exit_container(call);
            }
            sd_bus_message_exit_container(call);
        }
        // activation-token wins over desktop-startup-id. A missing or malformed dict still posts
        // Activate, with an empty token. The empty reply is what lets a second panel's
        // activate_over_bus count the call as answered.
        self->shared_->post_request({DesktopRequest::Activate, token.empty() ? startup_id : token});
        return sd_bus_reply_method_return(call, "");
    }

    // The notification server's token for the action about to be invoked (it comes before ActionInvoked).
    static int on_activation_token(sd_bus_message* signal, void* data, sd_bus_error*) {
        auto* self = static_cast<Worker*>(data);
        std::uint32_t id = 0;
        const char* token = nullptr;
        if (self->from_server(signal) && sd_bus_message_read(signal, "us", &id, &token) >= 0 && token &&
            id == self->notice_id_ && is_valid_utf8(token))
            self->action_token_ = token;
        return 0;
    }

    // Waits up to 1 s for the answer to a Notify in flight.
    void settle_notify() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // Processes messages so on_notify_reply can run. A handled message (r > 0) loops again at
        // once. Otherwise it waits for the time left, and stops on a bus error or once 1 s has
        // passed.
        while (notify_in_flight_) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0)
                return;
            if (r > 0)
                continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count())) < 0)
                return;
        }
    }

    // The notice shown is closed: the panel that could act on its buttons is going.
    void close_notice() {
        // The call is synchronous, bounded to 1 s, and its error is ignored. The id is cleared
        // either way.
        if (notice_id_ == 0)
            return;
        BusError error;
        sd_bus_message* reply = nullptr;
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &raw, kNotifications, kNotificationsPath, kNotifications,
                                           "CloseNotification") >= 0) {
            MessagePtr message(raw);
            if (sd_bus_message_append(raw, "u", notice_id_) >= 0)
                (void)sd_bus_call(bus_.get(), raw, kCloseTimeoutUs, &error.error, &reply);
        }
        sd_bus_message_unref(reply);
        notice_id_ = 0;
    }

    void open_through_portal(const std::filesystem::path& path) {
        // The file is opened here so the portal gets a handle to it rather than a path. O_NONBLOCK
        // keeps the open of a FIFO from hanging the worker, and O_NOCTTY keeps a terminal device
        // from becoming the controlling one. A failed open is reported as is, with no xdg-open
        // fallback.
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file) {
            shared_->post_request({.kind = DesktopRequest::OpenFailed,
                                   .token = {},
                                   .open_failure = {.step = OpenFailure::Step::Open,
                                                    .path = path,
                                                    .failure = {"open", errno, path.string()}}});
            return;
        }
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, kPortal, kPortalPath, kOpenUri, "OpenFile");
        MessagePtr message(raw);
        // The arguments are an empty parent window, the file handle and an empty options dict.
        r = r < 0 ? r : sd_bus_message_append(raw, "sha{sv}", "", file.get(), 0); // the message keeps its own copy
        file.close();
        // Made before the call, because its address is the reply handler's userdata. If queuing
        // fails, unique_ptr frees it and xdg-open is tried instead.
        auto call = std::make_unique<PortalCall>(PortalCall{this, path});
        if (r < 0 ||
            sd_bus_call_async(bus_.get(), nullptr, raw, &Worker::on_portal_reply, call.get(), kCallTimeoutUs) < 0)
            fall_back(path);
        else
            (void)call.release(); // the reply handler owns it
    }

    struct PortalCall {
        Worker* worker;
        std::filesystem::path path;
    };

    static int on_portal_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
        // Takes ownership back and frees it on return. A successful reply means the portal took
        // the file, and nothing is posted.
        const std::unique_ptr<PortalCall> call(static_cast<PortalCall*>(data));
        if (sd_bus_message_is_method_error(reply, nullptr))
            call->worker->fall_back(call->path); // no portal, or it refused: the desktop's default opener
        return 0;
    }

    void fall_back(const std::filesystem::path& path) {
        // The callback captures Shared rather than the worker, because it may run on xdg-open's
        // detached thread after the worker is gone.
        open_with_xdg_open(path, [shared = shared_](OpenFailure why) {
            shared->post_request({.kind = DesktopRequest::OpenFailed, .token = {}, .open_failure = std::move(why)});
        });
    }

    bool from_server(sd_bus_message* signal) const {
        const char* sender = sd_bus_message_get_sender(signal);
        // Until some Notify has been answered, server_ is empty and every signal is rejected.
        return !server_.empty() && sender && server_ == sender;
    }

    BusPtr bus_;
    std::shared_ptr<DesktopBus::Shared> shared_;
    // 0 means no notice is on screen; any other value is the id the next Notify replaces.
    std::uint32_t notice_id_ = 0;
    std::string server_; // the unique name that answered the last Notify
    bool notify_in_flight_ = false;
    // At most one notice, the latest, waits behind the Notify in flight.
    std::optional<DesktopNotice> waiting_notice_;
    std::string action_token_; // from the last ActivationToken of the notice shown
};

} // namespace

// Without a bus or an eventfd, no thread starts and alive is false. notify then drops every
// notice, and open spawns xdg-open from the caller's thread.
DesktopBus::DesktopBus(BusPtr bus, std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
    shared_->wake = std::move(wake);
    shared_->event_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!bus || !shared_->event_fd) {
        shared_->alive = false;
        return;
    }
    try {
        // If the thread cannot start, the worker is never built into a running loop and alive is
        // false, as with no bus.
        thread_ = std::thread([worker = std::make_shared<Worker>(std::move(bus), shared_)] { worker->run(); });
    } catch (const std::system_error&) {
        shared_->alive = false;
    }
}

// Queues Quit and wakes the worker, then joins it. The worker closes its notice for up to 1 s
// before ending. A worker that already stopped is simply joined.
DesktopBus::~DesktopBus() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->commands.push_back({Command::Quit, {}, {}});
        }
        const std::uint64_t one = 1;
        (void)!::write(shared_->event_fd.get(), &one, sizeof one);
        thread_.join();
    }
}

// The eventfd is written after the lock is released; its counter adds up, so several writes still
// cause a single wake-up.
void DesktopBus::notify(DesktopNotice notice) {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->alive)
            return; // no bus: the window's own message and attention request are all there is
        shared_->commands.push_back({Command::Notify, std::move(notice), {}});
    }
    const std::uint64_t one = 1;
    (void)!::write(shared_->event_fd.get(), &one, sizeof one);
}

// While the worker lives the open is queued for the portal. Otherwise xdg-open is spawned right
// here, outside the lock.
void DesktopBus::open(std::filesystem::path path) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->alive) {
            shared_->commands.push_back({Command::Open, {}, std::move(path)});
            const std::uint64_t one = 1;
            (void)!::write(shared_->event_fd.get(), &one, sizeof one);
            return;
        }
    }
    open_with_xdg_open(path, [shared = shared_](OpenFailure why) {
        shared->post_request({.kind = DesktopRequest::OpenFailed, .token = {}, .open_failure = std::move(why)});
    });
}

// Adds a request to the same queue the worker fills, and calls wake just like the worker's posts
// do.
void DesktopBus::post(DesktopRequest request) {
    shared_->post_request(std::move(request));
}

// Moves out every request in arrival order and empties the queue, all under one lock.
std::vector<DesktopRequest> DesktopBus::take_requests() {
    std::lock_guard lock(shared_->mutex);
    std::vector<DesktopRequest> requests(std::make_move_iterator(shared_->requests.begin()),
                                         std::make_move_iterator(shared_->requests.end()));
    shared_->requests.clear();
    return requests;
}

// An unset XDG_RUNTIME_DIR is passed as an empty path. The call waits 2000 ms, and activation
// within it is capped at 1000 ms. Any note goes to stderr. The claim is returned only when this
// process is the first panel; nullopt means another one exists, whether or not it answered.
std::optional<InstanceClaim> claim_session_for_panel() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    InstanceClaim instance =
        claim_instance(kPanelBusName, runtime_dir ? runtime_dir : "", 2000, activation_token_from_environment());
    if (const std::string said = instance_claim_text(instance); !said.empty())
        std::fprintf(stderr, "%s\n", said.c_str());
    if (instance.outcome == InstanceClaim::First)
        return instance;
    return std::nullopt;
}
