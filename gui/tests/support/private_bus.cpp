#include "private_bus.hpp"

#include "platform/unique_fd.hpp"
#include "standin_process.hpp"

#include <fcntl.h>
#include <stdexcept>

namespace fs = std::filesystem;

PrivateBus::PrivateBus() {
    const fs::path config = dir_.path() / "bus.conf";
    write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                           (dir_.path() / "bus").string() +
                           "</listen>\n  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    const fs::path address_file = dir_.path() / "address";
    {
        UniqueFd out(::open(address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        auto daemon =
            spawn_process({.program = "dbus-daemon",
                           .args = {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"},
                           .stdin_target = StreamTarget::null(),
                           .stdout_target = StreamTarget::descriptor(out.get())});
        if (!daemon)
            throw std::runtime_error("dbus-daemon did not start (Debian package dbus-daemon)");
        daemon_.emplace(std::move(*daemon));
    }
    // The address is printed once the bus listens.
    if (!wait_until([&] { return read_file(address_file).find('\n') != std::string::npos; }))
        throw std::runtime_error("dbus-daemon printed no address");
    address_ = read_file(address_file);
    address_.resize(address_.find('\n'));
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
    env_.reset();
    (void)daemon_->kill();
    (void)daemon_->wait();
}
