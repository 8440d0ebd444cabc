/*
 * Runs a private dbus-daemon as this process's session bus for tests. PrivateBus writes a bus
 * configuration into its scratch directory and starts the daemon through Child, with the daemon's
 * output captured in a file. It waits for the address the daemon prints there, then sets
 * DBUS_SESSION_BUS_ADDRESS. Members are destroyed in reverse declaration order: the old address
 * comes back first, then the daemon is killed, then the directory is removed.
 */
#include "private_bus.hpp"

#include "platform/system_text.hpp"
#include "platform/unique_fd.hpp"
#include "standin_process.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

Child::Child(const std::string& program, std::vector<std::string> args, const fs::path& output,
             std::vector<std::pair<std::string, std::string>> environment) {
    // O_TRUNC drops output left from an earlier run. The parent's copy of the descriptor is closed
    // when fd leaves scope, after the child has its own.
    const UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    SpawnRequest request{.program = program,
                         .args = std::move(args),
                         .stdin_target = StreamTarget::null(),
                         .stdout_target = StreamTarget::descriptor(fd.get()),
                         .extra_environment = std::move(environment)};
    auto started = spawn_process(request);
    if (!started)
        throw std::runtime_error("cannot start " + program + ": " + failure_text(started.error()));
    child_.emplace(std::move(*started));
}

// Kill, then wait to reap, so no zombie outlives the object; both results are ignored.
Child::~Child() {
    (void)child_->kill();
    (void)child_->wait();
}

PrivateBus::PrivateBus() {
    write_file(dir_.path() / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                   (dir_.path() / "bus").string() +
                   "</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    const fs::path address = dir_.path() / "address";
    // With --print-address the daemon writes its listening address to standard output, which is
    // the address file.
    daemon_.emplace("dbus-daemon",
                    std::vector<std::string>{"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                             "--nopidfile", "--print-address"},
                    address);
    // The address is printed once the bus listens.
    if (!wait_until([&] { return read_file(address).find('\n') != std::string::npos; }))
        throw std::runtime_error("the private session bus did not start");
    const std::string text = read_file(address);
    address_ = text.substr(0, text.find('\n'));
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}
