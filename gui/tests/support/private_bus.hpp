#pragma once

// A private session bus for the tests that need one, and the children they start on it.

#include "platform/process.hpp"
#include "test_env.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A child whose standard output goes to a file; killed and reaped when the object goes.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args, const std::filesystem::path& output,
          std::vector<std::pair<std::string, std::string>> environment = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return child_->pid(); }

private:
    std::optional<ChildProcess> child_;
};

// A private session bus (dbus-daemon with a configuration of its own: any name may be owned, no service is started
// on demand), set as the session bus of this process for the life of the object (the old value comes back
// afterwards). The daemon is killed and reaped when the object goes.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return address_; }
    int pid() const { return daemon_->pid(); }

private:
    TempDir dir_;
    std::optional<Child> daemon_;
    std::string address_;
    std::optional<ScopedEnv> env_;
};
