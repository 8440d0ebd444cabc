#pragma once

#include "test_env.hpp"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

// support/standin-systemctl first on PATH, playing the user's service manager: it records each command line and
// its standard input, keeps the service's state, and answers or fails as told (see the script's header). Given a
// scratch HOME, the unit file is put in place there so that the panel asks it.
class StandinSystemctl {
public:
    StandinSystemctl() {
        const auto program = dir_.path() / "systemctl";
        std::filesystem::copy_file(TEST_SOURCE_DIR "/support/standin-systemctl", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    explicit StandinSystemctl(const ScratchHome& home) : StandinSystemctl() {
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
    // The verb is killed by SIGKILL from now on.
    void kill_on(const std::string& verb) { write_file(dir_.path() / ("kill-" + verb), ""); }
    // The verb prints these on its standard output and error (and, unless told to fail, does nothing else).
    void print(const std::string& verb, const std::string& out, const std::string& err = "") {
        write_file(dir_.path() / ("stdout-" + verb), out);
        write_file(dir_.path() / ("stderr-" + verb), err);
    }
    // Forgets the answers, the state and the calls so far.
    void reset() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename() != "systemctl")
                std::filesystem::remove(entry.path());
    }
    // The command lines run since the last reset or take, one a line; take_calls also forgets them.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(calls_text());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string take_calls() {
        std::string text = calls_text();
        std::filesystem::remove(dir_.path() / "calls");
        return text;
    }
    std::vector<std::string> take_call_lines() {
        std::vector<std::string> lines = calls();
        std::filesystem::remove(dir_.path() / "calls");
        return lines;
    }
    // What the verb's standard input was connected to, the last time it ran.
    std::string stdin_of(const std::string& verb) const {
        std::string text = read_file(dir_.path() / ("stdin-" + verb));
        return text.substr(0, text.find('\n'));
    }
    std::filesystem::path directory() const { return dir_.path(); }

private:
    std::string calls_text() const {
        const auto file = dir_.path() / "calls";
        return std::filesystem::exists(file) ? read_file(file) : "";
    }
    TempDir dir_;
    PrependPath on_path_{dir_.path()};
};
