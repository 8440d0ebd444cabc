#pragma once

#include "platform/process.hpp"
#include "test_env.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

// A private session bus: dbus-daemon with a configuration of its own (any name may be owned, no service is started
// on demand), set as this process's DBUS_SESSION_BUS_ADDRESS for the life of the object (the old value comes back
// afterwards). The daemon is killed and reaped when the object goes.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return daemon_->pid(); }

private:
    TempDir dir_;
    std::optional<ChildProcess> daemon_;
    std::string address_;
    std::optional<ScopedEnv> env_;
};
