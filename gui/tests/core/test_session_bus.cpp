// The session bus is checked before anything uses it: a real private bus (dbus-daemon) answers; a socket that
// accepts and never answers, a bus daemon stopped with SIGSTOP, and a socket nobody serves do not, and the panel then
// pins "disabled:" for every library.

#include "platform/process.hpp"
#include "platform/session_bus.hpp"
#include "private_bus.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A socket that accepts connections (the kernel completes them from its queue) and never reads or answers.
class SilentSocket {
public:
    SilentSocket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path().c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~SilentSocket() { ::close(fd_); }
    fs::path path() const { return dir_.path() / "bus"; }
    std::string address() const { return "unix:path=" + path().string(); }

private:
    TempDir dir_;
    int fd_;
};

// What pin_session_bus_address() did with this DBUS_SESSION_BUS_ADDRESS.
struct Pinned {
    std::string address;       // the address it pinned
    std::string printed;       // what it wrote on standard error
    bool bus_features = false; // whether the panel's own bus features still find a bus
    bool operator==(const Pinned&) const = default;
};

void PrintTo(const Pinned& pinned, std::ostream* out) {
    *out << "{" << pinned.address << ", \"" << pinned.printed << "\", " << pinned.bus_features << "}";
}

Pinned pinned(const std::optional<std::string>& address) {
    ScopedEnv named("DBUS_SESSION_BUS_ADDRESS", address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    testing::internal::CaptureStderr();
    pin_session_bus_address();
    Pinned result;
    result.printed = testing::internal::GetCapturedStderr();
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    result.address = now ? now : "(unset)";
    result.bus_features = session_bus_address().has_value();
    return result;
}

} // namespace

TEST(SessionBus, OnlyABusThatAnswersIsUsed) {
    PrivateBus bus;
    PrivateBus stopped;
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    SilentSocket silent;
    TempDir empty;
    const struct Case {
        const char* name;
        std::string address;
        bool answers;
    } cases[] = {
        {"a running bus daemon", bus.address(), true},
        {"a bus daemon stopped with SIGSTOP", stopped.address(), false},
        {"a socket that accepts and never answers", silent.address(), false},
        {"no socket at the path", "unix:path=" + (empty.path() / "bus").string(), false},
        {"an address no library can use", "nonsense", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bus_answers(c.address, 1000ms), c.answers);
        const std::string warning =
            "Warning: the session bus (" + c.address + ") does not answer within 1 s: the panel runs without it\n";
        const Pinned expected = c.answers ? Pinned{c.address, "", true} : Pinned{"disabled:", warning, false};
        EXPECT_EQ(pinned(c.address), expected);
    }
    ::kill(stopped.pid(), SIGCONT);
    // No bus named and no user bus: "disabled:", without a word.
    EXPECT_EQ(pinned(std::nullopt), (Pinned{"disabled:", "", false}));
    EXPECT_EQ(pinned("disabled:"), (Pinned{"disabled:", "", false}));
}
