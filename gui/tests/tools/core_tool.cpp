// The panel's core operations as a command, for tests that need them in a process of their own:
//   core-tool stop DRIVER_BINARY   stop_driver with no child held; prints the message, exits 1 on an error
//   core-tool dashboard-stop       what the dashboard's stop does with the stored configuration and no child held:
//   core-tool dashboard-start      through the user service while it is active, else the panel's own stop or
//                                  start; prints the message, exits 1 on an error
//   core-tool save-install         reads config.json from the configuration directory, saves it (config.json and
//                                  .env) and installs the user service; prints the error and exits 1 on failure
//   core-tool check-env DUMP       compares an environment dump (NAME=value entries, each ended by a NUL, as
//                                  `env -0` writes them) with the variables .env gives for config.json; prints
//                                  every difference and exits 1 when there is one
//   core-tool save-forever         saves two different configurations in turn until it is killed
//   core-tool restore              the panel's start-up repair after an interrupted save (restore_config_files);
//                                  prints "rewritten" when .env was rewritten, else "unchanged"
//   core-tool in-step              exits 0 when .env holds the text config.json gives, 1 when it does not, 2 when
//                                  config.json does not load
//   core-tool service-journal      prints the user service's last journal lines as the service page shows them;
//                                  prints the error and exits 1 when they cannot be read
//   core-tool watch-unit           follows the user service's unit as the panel does, printing one line per state
//                                  it is told ("live" or "read once" first): the service page's label, then
//                                  ActiveState/SubState and NRestarts; runs until it is killed
#include "config/driver_config.hpp"
#include "driver/launcher.hpp"
#include "driver/stopper.hpp"
#include "platform/system_text.hpp"
#include "service/service.hpp"
#include "service/service_journal.hpp"
#include "service/unit_watch.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text with bytes outside printable ASCII, and the backslash, shown as \xNN.
std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<DriverConfig> stored_config() {
    auto config = parse_config(read_whole((config_dir() / "config.json").string()));
    if (!config)
        std::fprintf(stderr, "config.json is not a complete configuration\n");
    return config;
}

int stop(const std::string& driver_binary) {
    DriverConfig config;
    config.driver_binary = driver_binary;
    std::optional<ChildProcess> none;
    const ActionOutcome outcome = stop_driver(config, none);
    std::printf("%s\n", outcome.message.c_str());
    return outcome.is_error ? 1 : 0;
}

int dashboard(bool start) {
    const auto config = stored_config();
    if (!config)
        return 2;
    ServiceState service_state = ServiceState::NotInstalled;
    std::optional<ChildProcess> driver_child;
    std::vector<ChildProcess> released_children;
    ActionOutcome outcome;
    if (driver_is_service(service_state))
        outcome = start ? start_service_driver(service_state) : stop_service_driver(service_state);
    else
        outcome = start ? start_driver(*config, driver_child, released_children) : stop_driver(*config, driver_child);
    std::printf("%s\n", outcome.message.c_str());
    return outcome.is_error ? 1 : 0;
}

int save_install() {
    const auto config = stored_config();
    if (!config)
        return 2;
    if (auto saved = save_config(*config); !saved) {
        std::printf("%s\n", save_failure_text(saved.error()).c_str());
        return 1;
    }
    if (auto installed = install_service(config->driver_binary, config_dir()); !installed) {
        std::printf("%s\n", service_failure_text(installed.error()).c_str());
        return 1;
    }
    return 0;
}

int check_env(const std::string& dump_path) {
    const auto config = stored_config();
    if (!config)
        return 2;
    std::map<std::string, std::string> received;
    std::istringstream dump(read_whole(dump_path));
    for (std::string entry; std::getline(dump, entry, '\0');)
        if (const auto equals = entry.find('='); equals != std::string::npos)
            received[entry.substr(0, equals)] = entry.substr(equals + 1);

    std::map<std::string, std::string> expected;
    for (const auto& [name, value] : env_entries(*config))
        expected[name] = value;
    int differences = 0;
    for (const char* name : {"DEVICE_PORT", "DEVICE_VID", "DEVICE_PID", "DEVICE_BAUD", "DRIVER_HOST", "DRIVER_PORT",
                             "MCF_MOCK", "DRIVER_MODE", "DRIVER_WSS_URL", "DRIVER_API_KEY"}) {
        const auto want = expected.find(name);
        const auto got = received.find(name);
        const std::string want_text = want == expected.end() ? "(absent)" : "\"" + shown(want->second) + "\"";
        const std::string got_text = got == received.end() ? "(absent)" : "\"" + shown(got->second) + "\"";
        if (want_text != got_text) {
            std::printf("%s: expected %s, the service got %s\n", name, want_text.c_str(), got_text.c_str());
            ++differences;
        }
    }
    return differences == 0 ? 0 : 1;
}

int save_forever() {
    DriverConfig first, second;
    second.driver_port = 8080;
    second.device_port = "/dev/ttyUSB0";
    second.api_key = "org_key-0123456789ab";
    for (unsigned n = 0;; ++n) {
        if (auto saved = save_config(n % 2 ? second : first); !saved) {
            std::printf("%s\n", save_failure_text(saved.error()).c_str());
            return 1;
        }
    }
}

int in_step() {
    const auto config = parse_config(read_whole((config_dir() / "config.json").string()));
    if (!config)
        return 2;
    const auto env = render_env(*config);
    return env && read_whole((config_dir() / ".env").string()) == *env ? 0 : 1;
}

// The state the panel reads from the unit, by its name in the code.
const char* state_name(ServiceState state) {
    switch (state) {
    case ServiceState::NotInstalled:
        return "NotInstalled";
    case ServiceState::Stopped:
        return "Stopped";
    case ServiceState::Running:
        return "Running";
    case ServiceState::Reading:
        return "Reading";
    case ServiceState::Starting:
        return "Starting";
    case ServiceState::Restarting:
        return "Restarting";
    case ServiceState::Stopping:
        return "Stopping";
    case ServiceState::Failed:
        return "Failed";
    }
    return "?";
}

int watch_unit() {
    UnitWatch watch([](UnitState unit) {
        std::printf("%s %s/%s NRestarts=%u\n", state_name(service_state_of(unit)), unit.active_state.c_str(),
                    unit.sub_state.c_str(), unit.n_restarts);
        std::fflush(stdout);
    });
    // The first state arrives from the watch's thread; until then whether it follows the manager is not known.
    for (int i = 0; i < 100 && !watch.live(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("%s\n", watch.live() ? "live" : "read once");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "stop" && argc == 3)
        return stop(argv[2]);
    if ((command == "dashboard-stop" || command == "dashboard-start") && argc == 2)
        return dashboard(command == "dashboard-start");
    if (command == "save-install" && argc == 2)
        return save_install();
    if (command == "check-env" && argc == 3)
        return check_env(argv[2]);
    if (command == "save-forever" && argc == 2)
        return save_forever();
    if (command == "restore" && argc == 2) {
        std::printf("%s\n", restore_config_files() ? "rewritten" : "unchanged");
        return 0;
    }
    if (command == "in-step" && argc == 2)
        return in_step();
    if (command == "service-journal" && argc == 2) {
        const auto journal = read_service_journal(12);
        std::printf("%s\n", journal ? journal->c_str() : journal_failure_text(journal.error()).c_str());
        return journal ? 0 : 1;
    }
    if (command == "watch-unit" && argc == 2)
        return watch_unit();
    std::fprintf(stderr, "usage: core-tool stop DRIVER_BINARY | dashboard-stop | dashboard-start | save-install | "
                         "check-env DUMP | save-forever | restore | in-step | service-journal | watch-unit\n");
    return 2;
}
