/*
 * Follows the unit on a thread of its own. Follower connects to the user's service manager,
 * subscribes, matches the unit's PropertiesChanged and the manager's Reloading and
 * UnitFilesChanged signals, and after each round of signals reads the unit's two property
 * interfaces again into a UnitState for on_state. UnitWatch and the thread share a Shared: the
 * quit and read_wanted flags the thread checks, the live flag it keeps while following, and an
 * eventfd that wakes its poll. Where the bus, a match or the thread cannot be had, the state comes
 * from read_unit_state instead. The destructor sets quit, pokes and joins, so the thread's last
 * on_state call comes before it returns.
 */
#include "service/unit_watch.hpp"
#include "platform/unique_fd.hpp"

#include "platform/bus_handles.hpp"
#include "platform/desktop_bus.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitName = "vexora-driver.service";
// Two seconds, in microseconds as sd-bus counts them; divided by 1000 it is also the session
// connection's 2000 ms timeout.
constexpr std::uint64_t kCallTimeoutUs = 2'000'000;

// Asks the manager for its signals; false when there is no manager there. The call never starts one: a session
// bus would otherwise try to launch systemd by activation.
bool subscribe(sd_bus* bus) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, kManagerName, kManagerPath, kManagerInterface, "Subscribe") < 0)
        return false;
    MessagePtr call(raw);
    if (sd_bus_message_set_auto_start(raw, 0) < 0)
        return false;
    BusError error;
    return sd_bus_call(bus, raw, kCallTimeoutUs, &error.error, nullptr) >= 0;
}

// The user's service manager: on the session bus when it is there, else on its private socket. The second part is
// true for the session bus, where signals must come from the manager's own name.
std::pair<BusPtr, bool> connect_manager() {
    // A session bus that connects but whose Subscribe fails falls through to the private socket;
    // that bus is released when the if statement ends.
    if (BusPtr bus = connect_session_bus(static_cast<int>(kCallTimeoutUs / 1000)); bus && subscribe(bus.get()))
        return {std::move(bus), true};
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute runtime folder is used; a relative one would name a socket relative to the
    // working directory.
    if (!runtime || runtime[0] != '/')
        return {nullptr, false};
    const std::string socket = std::string(runtime) + "/systemd/private";
    struct stat info {};
    // Checked before sd_bus_start, so a missing socket returns at once without a connection
    // attempt.
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {nullptr, false};
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0)
        return {nullptr, false};
    BusPtr bus(raw);
    // A connection straight to the manager, as systemctl --user makes it: no bus daemon, no Hello.
    std::string address = "unix:path=";
    // For example, a space (byte 0x20) becomes "%20" and ':' (0x3a) becomes "%3a", since ':' ','
    // ';' and '=' separate the parts of a D-Bus address; letters, digits and "/" pass unchanged.
    for (char c : socket) { // D-Bus address escaping: anything but the safe characters as %XX
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_/.\\*").find(c) != std::string_view::npos) {
            address += c;
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 15];
        }
    }
    // The method-call timeout keeps the Properties calls on this connection within the same two
    // seconds.
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_method_call_timeout(raw, kCallTimeoutUs) < 0 ||
        sd_bus_start(raw) < 0 || !subscribe(raw))
        return {nullptr, false};
    // false: on a direct connection there is no bus name to require of the signals.
    return {std::move(bus), false};
}

// Reads the properties of one interface of the unit into `unit`; false when the manager did not answer.
bool read_properties(sd_bus* bus, const std::string& path, const char* interface, UnitState& unit) {
    BusError error;
    sd_bus_message* raw = nullptr;
    // GetAll answers a{sv}; each dict entry is entered, its name read, and its variant either read
    // into the matching field or skipped, so the reader stays in step with the reply.
    if (sd_bus_call_method(bus, kManagerName, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll", &error.error,
                           &raw, "s", interface) < 0)
        return false;
    MessagePtr reply(raw);
    if (sd_bus_message_enter_container(raw, SD_BUS_TYPE_ARRAY, "{sv}") < 0)
        return false;
    while (sd_bus_message_enter_container(raw, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(raw, "s", &name) < 0)
            return false;
        const std::string_view key(name);
        // A variant of another type than a string fails the read and leaves the field as it was.
        auto read_text = [&](std::string& into) {
            const char* value = nullptr;
            if (sd_bus_message_read(raw, "v", "s", &value) >= 0 && value)
                into = value;
        };
        if (key == "LoadState")
            read_text(unit.load_state);
        else if (key == "ActiveState")
            read_text(unit.active_state);
        else if (key == "SubState")
            read_text(unit.sub_state);
        else if (key == "UnitFileState")
            read_text(unit.unit_file_state);
        else if (key == "Result")
            read_text(unit.result);
        else if (key == "NRestarts")
            (void)sd_bus_message_read(raw, "v", "u", &unit.n_restarts);
        else if (key == "ExecMainCode")
            (void)sd_bus_message_read(raw, "v", "i", &unit.exec_main_code);
        else if (key == "ExecMainStatus")
            (void)sd_bus_message_read(raw, "v", "i", &unit.exec_main_status);
        else if (key == "MainPID")
            (void)sd_bus_message_read(raw, "v", "u", &unit.main_pid);
        else if (sd_bus_message_skip(raw, "v") < 0)
            return false;
        if (sd_bus_message_exit_container(raw) < 0)
            return false;
    }
    // Leaves the array entered above; any malformed part makes the whole read false, and
    // send_state then asks systemctl.
    return sd_bus_message_exit_container(raw) >= 0;
}

// An empty path (no configuration home) makes stat fail, so the unit counts as absent.
bool unit_file_exists() {
    struct stat info {};
    return ::stat(service_unit_path().c_str(), &info) == 0;
}

} // namespace

// Reached by UnitWatch and by the Follower through shared_ptr; on_state is set before the thread
// starts.
struct UnitWatch::Shared {
    std::function<void(UnitState)> on_state;
    std::atomic<bool> live{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> read_wanted{false};
    UniqueFd event_fd;

    // Adds 1 to the eventfd's counter, which makes it readable and wakes wait_for_work's poll; a
    // failed write is ignored, and the thread then wakes at its next 60 s timeout.
    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(event_fd.get(), &one, sizeof one);
    }
};

namespace {

class Follower {
public:
    explicit Follower(std::shared_ptr<UnitWatch::Shared> shared) : shared_(std::move(shared)) {}

    void run() {
        auto [bus, on_session_bus] = connect_manager();
        if (!bus) { // no manager to follow: one reading through systemctl; the panel asks again after its actions
            shared_->on_state(read_unit_state());
            return;
        }
        bus_ = std::move(bus);
        char* path = nullptr;
        // The unit's object path, with each character sd-bus does not allow in a path element
        // escaped by sd_bus_path_encode.
        if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", kUnitName, &path) < 0)
            return;
        path_ = path;
        std::free(path);
        // On the session bus any client could send these signals, so only the manager's name
        // matches; null on the private socket matches any sender.
        const char* sender = on_session_bus ? kManagerName : nullptr;
        if (sd_bus_match_signal(bus_.get(), nullptr, sender, path_.c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", &Follower::on_signal, this) < 0 ||
            sd_bus_match_signal(bus_.get(), nullptr, sender, kManagerPath, kManagerInterface, "Reloading",
                                &Follower::on_signal, this) < 0 ||
            sd_bus_match_signal(bus_.get(), nullptr, sender, kManagerPath, kManagerInterface, "UnitFilesChanged",
                                &Follower::on_signal, this) < 0) {
            shared_->on_state(read_unit_state());
            return;
        }
        // Set before the first state is sent, so read_again from now on asks the thread.
        shared_->live = true;
        send_state();
        while (!shared_->quit) {
            int r;
            // Dispatches every queued message, each match setting changed_; 0 means nothing is
            // left, a negative value a broken connection.
            while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
            }
            if (r < 0)
                break; // the manager went away
            // exchange clears the request in the same step, so a poke arriving after it leads to
            // one more read and is not lost.
            if (shared_->read_wanted.exchange(false) || changed_) {
                changed_ = false;
                send_state();
                continue; // its calls may have read signals that now wait in the queue, not on the socket
            }
            if (!wait_for_work())
                break;
        }
        shared_->live = false;
        if (!shared_->quit) // the manager is gone: what systemctl says, once more
            shared_->on_state(read_unit_state());
    }

private:
    static int on_signal(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Follower*>(data)->changed_ = true; // read after the signals of this round are handled
        return 0;
    }

    void send_state() {
        if (!unit_file_exists()) {
            shared_->on_state(UnitState{});
            return;
        }
        // Both interfaces fill the same UnitState; fields absent from the replies keep their
        // defaults, and an empty ActiveState is given as inactive.
        UnitState unit;
        unit.installed = true;
        if (!read_properties(bus_.get(), path_, "org.freedesktop.systemd1.Unit", unit) ||
            !read_properties(bus_.get(), path_, "org.freedesktop.systemd1.Service", unit)) {
            shared_->on_state(read_unit_state()); // the manager did not answer: ask systemctl
            return;
        }
        if (unit.active_state.empty())
            unit.active_state = "inactive";
        shared_->on_state(std::move(unit));
    }

    bool wait_for_work() {
        const int fd = sd_bus_get_fd(bus_.get());
        // The events sd-bus wants on its socket, including output while a write is pending, so
        // queued messages go out on the next sd_bus_process.
        const int events = sd_bus_get_events(bus_.get());
        if (fd < 0 || events < 0)
            return false;
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {shared_->event_fd.get(), POLLIN, 0}};
        // Wakes on bus traffic, a poke, or after 60 s; EINTR counts as a wake-up, and the loop
        // then processes and waits again.
        if (::poll(fds, 2, 60'000) < 0 && errno != EINTR)
            return false;
        // Reading an eventfd resets its counter to zero, so several pokes give one wake-up and the
        // next poll blocks again.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(shared_->event_fd.get(), &count, sizeof count);
        }
        return true;
    }

    std::shared_ptr<UnitWatch::Shared> shared_;
    BusPtr bus_;
    std::string path_;
    bool changed_ = false;
};

} // namespace

UnitWatch::UnitWatch(std::function<void(UnitState)> on_state) : shared_(std::make_shared<Shared>()) {
    shared_->on_state = std::move(on_state);
    // Made before the thread starts, since the thread's poll and the destructor's poke both use
    // it.
    shared_->event_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    try {
        // The Follower is owned by the thread's lambda and keeps its own reference to Shared.
        thread_ = std::thread([follower = std::make_shared<Follower>(shared_)] { follower->run(); });
    } catch (const std::system_error&) {
        shared_->on_state(read_unit_state()); // no thread: read here, once
    }
}

UnitWatch::~UnitWatch() {
    // quit is set before the poke so the woken loop sees it at its next check; the join then waits
    // for the thread's last on_state.
    shared_->quit = true;
    if (shared_->event_fd)
        shared_->poke();
    if (thread_.joinable())
        thread_.join();
}

bool UnitWatch::live() const {
    return shared_->live;
}

void UnitWatch::read_again() {
    if (shared_->live) {
        shared_->read_wanted = true;
        shared_->poke();
        return;
    }
    // Not live (no bus, or the follower has ended): read and sent on the caller's thread, so
    // on_state can run here as well as on the watch's thread.
    shared_->on_state(read_unit_state());
}
