#include "standin_process.hpp"

#include "platform/system_text.hpp"

#include <algorithm>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // done is asked before the deadline is checked, so it runs at least once even with a zero
        // deadline.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

ChildProcess start_standin(const std::filesystem::path& program, const std::filesystem::path& dir,
                           StandinOptions options) {
    // 127.0.0.1 unless the options name another host.
    const bool host_given =
        std::ranges::any_of(options, [](const auto& option) { return option.first == "DRIVER_HOST"; });
    if (!host_given)
        options.insert(options.begin(), {"DRIVER_HOST", "127.0.0.1"});
    options.insert(options.begin(), {{"DRIVER_PORT", "0"}, {"STANDIN_PORT_FILE", (dir / "port").string()}});
    const int log = ::open((dir / "standin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    SpawnRequest request;
    request.program = program.string();
    request.working_directory = dir;
    request.stdin_target = StreamTarget::null();
    request.stdout_target = StreamTarget::descriptor(log);
    request.extra_environment = std::move(options);
    // The child holds its own copy of the log descriptor, so the parent closes its copy right
    // after spawning, whether or not spawning succeeded.
    auto child = spawn_process(request);
    ::close(log);
    if (!child)
        throw std::runtime_error("cannot start the stand-in driver: " + failure_text(child.error()));
    return std::move(*child);
}

} // namespace

StandinDriver::StandinDriver(StandinOptions options, const std::filesystem::path& program)
    : child_(start_standin(program, dir_.path(), std::move(options))) {
    const auto port_file = dir_.path() / "port";
    // Ends when the port file appears or the child dies; the second exists check tells a listening
    // child from a dead or silent one. A throwing constructor runs no destructor, so the child is
    // killed and reaped here.
    if (!wait_until([&] { return std::filesystem::exists(port_file) || !process_alive(child_.pid()); }) ||
        !std::filesystem::exists(port_file)) {
        (void)child_.kill();
        (void)child_.wait();
        throw std::runtime_error("the stand-in driver did not start listening: " + output());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

StandinDriver::~StandinDriver() {
    (void)child_.kill();
    (void)child_.wait();
}

std::string StandinDriver::output() const {
    return read_file(dir_.path() / "standin.log");
}

std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 on loopback makes the kernel choose a free port, which getsockname reads
    // back. With no listen and the socket closed, nothing accepts connections there.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

void PrintTo(const DriverStatus& status, std::ostream* out) {
    *out << "{running=" << status.running << " version=\"" << status.version << "\" mock=" << status.mock
         << " device_ready=" << status.device_ready << "}";
}

size_t count_requests(const std::string& output, const std::string& request) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = output.find(request); at != std::string::npos; at = output.find(request, at + 1))
        ++n;
    return n;
}
