/*
 * Lists serial terminals from a sysfs-style tree and picks the configured one. list_serial_ports
 * walks every entry of the tty class folder and skips those with no device or whose device belongs
 * to the platform subsystem. For each remaining one it derives the /dev node, reads the USB
 * identity, attaches the by-id name whose link leads to the same node, marks VID:PID matches, and
 * sorts the list. configured_serial_port then chooses from that list by node path, stable name or
 * resolved link, and otherwise falls back to the first match.
 */
#include "platform/serial_ports.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// A missing file gives "", which read_usb_identity takes as "not here". Trailing whitespace, the
// newline included, is stripped.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The USB identity of a terminal's device: its folder, or the first of its parents that has idVendor and idProduct
// (a ttyACM's device is the USB interface, a ttyUSB's the converter's port below it).
void read_usb_identity(const fs::path& device, SerialPort& port) {
    std::error_code error;
    fs::path at = fs::canonical(device, error);
    if (error)
        return;
    // Looks at the resolved device folder and at most three of its parents, stopping at the root.
    for (int up = 0; up < 4 && !at.empty() && at != at.root_path(); ++up, at = at.parent_path()) {
        const std::string vid = first_line(at / "idVendor");
        const std::string pid = first_line(at / "idProduct");
        if (!vid.empty() && !pid.empty()) {
            port.vid = upper(vid);
            port.pid = upper(pid);
            port.product = first_line(at / "product");
            return;
        }
    }
}

// A terminal of the platform's legacy serial driver: declared whether or not a port is there.
bool is_platform_device(const fs::path& device) {
    std::error_code error;
    const fs::path subsystem = fs::canonical(device / "subsystem", error);
    return !error && subsystem.filename() == "platform";
}

// The stable names of /dev/serial/by-id, by the node they lead to.
std::map<fs::path, std::string> stable_names(const fs::path& dev) {
    std::map<fs::path, std::string> names;
    std::error_code error;
    // The error-taking iterator means a missing by-id folder gives an empty map, not an exception.
    // emplace keeps the first name when two links lead to the same node.
    for (const auto& entry : fs::directory_iterator(dev / "serial" / "by-id", error)) {
        std::error_code resolve_error;
        const fs::path target = fs::canonical(entry.path(), resolve_error);
        if (!resolve_error)
            names.emplace(target, entry.path().string());
    }
    return names;
}

} // namespace

SerialSources SerialSources::from_environment() {
    SerialSources sources;
    // Only the tty class folder moves under the given root; dev stays "/dev".
    if (const char* root = std::getenv("VEXORA_PANEL_SYSFS"); root && *root)
        sources.tty_class = fs::path(root) / "class" / "tty";
    return sources;
}

std::vector<SerialPort> list_serial_ports(const std::string& vid, const std::string& pid,
                                          const SerialSources& sources) {
    std::vector<SerialPort> ports;
    std::error_code error;
    const std::map<fs::path, std::string> by_id = stable_names(sources.dev);
    for (const auto& entry : fs::directory_iterator(sources.tty_class, error)) {
        const fs::path device = entry.path() / "device";
        std::error_code exists_error;
        // An existence check that fails with an error also skips the entry.
        if (!fs::exists(device, exists_error) || is_platform_device(device))
            continue;
        SerialPort port;
        port.name = entry.path().filename().string();
        port.path = (sources.dev / port.name).string();
        read_usb_identity(device, port);
        std::error_code resolve_error;
        const fs::path node = fs::canonical(port.path, resolve_error);
        // When the node cannot be resolved, the unresolved path is looked up instead.
        if (const auto found = by_id.find(resolve_error ? fs::path(port.path) : node); found != by_id.end())
            port.by_id = found->second;
        // The port's IDs are already in capitals. A device with no USB identity never matches,
        // even when the configured vid is empty.
        port.matches = !port.vid.empty() && port.vid == upper(vid) && port.pid == upper(pid);
        ports.push_back(std::move(port));
    }
    // The configured device first, then by name with the numbers in their order (ttyACM2 before ttyACM10).
    const auto key = [](const SerialPort& port) {
        // "ttyACM10" splits into "ttyACM", "10" and "ttyACM2" into "ttyACM", "2". Comparing the
        // number's length before the number itself puts 2 before 10. A name with no trailing
        // digits has an empty number.
        const std::size_t digits = port.name.find_last_not_of("0123456789") + 1;
        const std::string number = port.name.substr(digits);
        return std::make_tuple(!port.matches, port.name.substr(0, digits), number.size(), number);
    };
    std::sort(ports.begin(), ports.end(), [&key](const SerialPort& a, const SerialPort& b) { return key(a) < key(b); });
    return ports;
}

const SerialPort* configured_serial_port(const std::vector<SerialPort>& ports, const std::string& device_port) {
    if (!device_port.empty()) {
        std::error_code error;
        // When the configured path cannot be resolved, only the exact string comparisons can
        // match.
        const fs::path wanted = fs::canonical(device_port, error);
        for (const SerialPort& port : ports) {
            if (port.path == device_port || port.by_id == device_port)
                return &port;
            std::error_code port_error;
            if (!error && fs::canonical(port.path, port_error) == wanted && !port_error)
                return &port;
        }
    }
    // No port was named, or the named one is not present: the first VID:PID match, which sorting
    // put first, is chosen.
    for (const SerialPort& port : ports)
        if (port.matches)
            return &port;
    return nullptr;
}
