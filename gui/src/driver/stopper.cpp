#include "driver/driver_control.hpp"
#include "platform/system_text.hpp"

#include <sys/wait.h>

namespace {

constexpr std::string_view default_program_name = "vexora-driver";

// Characters an extended regular expression gives a meaning to.
constexpr std::string_view regex_metacharacters = "\\.[]()*+?{}|^$";

} // namespace

std::string driver_program_name(std::string_view driver_binary) {
    std::string_view rest = driver_binary;
    for (;;) {
        while (rest.ends_with('/'))
            rest.remove_suffix(1);
        if (rest.empty())
            return std::string(default_program_name);
        const size_t slash = rest.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (last == "..")
            return std::string(default_program_name);
        if (last != ".")
            return std::string(last);
        rest.remove_suffix(last.size());
    }
}

std::string literal_pkill_pattern(std::string_view name) {
    std::string pattern;
    // pkill reads any argument that looks like "-9" or "-KILL" as a signal, even after "--"; a bracket
    // expression matches the same "-" without looking like an option.
    if (name.starts_with('-')) {
        pattern = "[-]";
        name.remove_prefix(1);
    }
    for (const char c : name) {
        if (regex_metacharacters.find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

ActionOutcome stop_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child) {
    std::optional<ChildProcess> child = std::move(driver_child);
    driver_child.reset();

    if (child) {
        if (child->kill()) {
            (void)child->wait(); // reaps it; a failure changes nothing for the user
            return {"Driver arrêté.", false};
        }
        // Most likely it has ended already: reap it if so, so no zombie stays behind, and ask pkill.
        (void)child->try_wait();
        child.reset();
    }

    // The name is matched as a regular expression against whole command lines: it must match only itself. "-A"
    // spares the panel and its ancestors, whose own command lines may hold the name as well.
    const auto status =
        run_command("pkill", {"-f", "-A", literal_pkill_pattern(driver_program_name(config.driver_binary))});
    if (!status)
        return {"Erreur arrêt : " + system_error_text(status.error()), true};
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return {"Driver arrêté.", false};
    return {"Aucun processus driver trouvé à arrêter.", true};
}
