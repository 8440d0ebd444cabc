#pragma once

#include "test_env.hpp"

#include <filesystem>
#include <string>

// support/standin-systemctl first on PATH, playing the user's service manager: it records each command line and
// keeps the service's state, with the unit file in place in the scratch HOME so that the panel asks it.
class StandinSystemctl {
public:
    explicit StandinSystemctl(const ScratchHome& home) {
        const auto program = dir_.path() / "systemctl";
        std::filesystem::copy_file(TEST_SOURCE_DIR "/support/standin-systemctl", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const auto unit = home.home() / ".config/systemd/user/vexora-driver.service";
        std::filesystem::create_directories(unit.parent_path());
        write_file(unit, "[Unit]\n");
    }
    void set_active(bool active) { write_file(dir_.path() / "state", active ? "active\n" : "inactive\n"); }
    // The unit's properties as "show" prints them ("ActiveState=activating\nSubState=auto-restart").
    void set_properties(const std::string& lines) { write_file(dir_.path() / "state", lines); }
    // The verb exits with this code from now on (0: succeeds again).
    void fail(const std::string& verb, int code) {
        const auto file = dir_.path() / ("exit-" + verb);
        if (code == 0)
            std::filesystem::remove(file);
        else
            write_file(file, std::to_string(code));
    }
    // The command lines run since the last call, one a line.
    std::string take_calls() {
        const auto calls = dir_.path() / "calls";
        std::string text = std::filesystem::exists(calls) ? read_file(calls) : "";
        std::filesystem::remove(calls);
        return text;
    }

private:
    TempDir dir_;
    PrependPath on_path_{dir_.path()};
};
