#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The serial devices present, as the kernel lists them in sysfs: every terminal of /sys/class/tty with a `device`
// (the legacy 8250 ports the platform declares whether or not anything is there are left out), its node in /dev,
// its stable name in /dev/serial/by-id, and for a USB device its VID:PID and product name.

// Where the list is read from. The panel reads the real places unless VEXORA_PANEL_SYSFS names a folder standing
// for /sys (a fake tree for tests and demonstrations: class/tty/<name>/device, with idVendor, idProduct and
// product in the device's folder or one of its parents).
struct SerialSources {
    std::filesystem::path tty_class = "/sys/class/tty";
    std::filesystem::path dev = "/dev";

    static SerialSources from_environment();
};

struct SerialPort {
    std::string name;     // "ttyACM0"
    std::string path;     // "/dev/ttyACM0"
    std::string by_id;    // "/dev/serial/by-id/usb-…-if00", empty when udev gave it none
    std::string vid;      // "03EB" (capitals), empty when the device is not a USB one
    std::string pid;      // "6119"
    std::string product;  // "MCF-200", empty when the device does not say
    bool matches = false; // its VID:PID is the configured one

    // "03EB:6119", empty when not a USB device.
    std::string usb_id() const { return vid.empty() ? std::string() : vid + ":" + pid; }
    // What "Port série" gets when it is picked: the stable name when there is one, else the node.
    const std::string& field_value() const { return by_id.empty() ? path : by_id; }
    bool operator==(const SerialPort&) const = default;
};

// The serial devices present, those whose VID:PID is `vid`:`pid` (case does not matter) first, then by name.
std::vector<SerialPort> list_serial_ports(const std::string& vid, const std::string& pid,
                                          const SerialSources& sources = SerialSources::from_environment());

// The device among `ports` that the configured port names (its node or its stable name, links followed), else
// the first one matching VID:PID; nothing when neither is present.
const SerialPort* configured_serial_port(const std::vector<SerialPort>& ports, const std::string& device_port);
