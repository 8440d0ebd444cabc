/*
 * Writes, removes and describes the XDG autostart desktop entry that starts the panel when the
 * user's session opens. autostart_entry_path places the entry under the configuration home.
 * set_autostart either unlinks the entry or makes its folder and writes the text from
 * autostart_entry_text in one atomic step. Each failure comes back with its step and the path
 * concerned, and autostart_failure_text turns it into a French message.
 */
#include "service/autostart.hpp"

#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/user_paths.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

std::filesystem::path autostart_entry_path() {
    const auto home = user_config_home();
    // The empty path stands for "no configuration home", which is what set_autostart tests for.
    return home ? *home / "autostart" / "vexora-panel.desktop" : std::filesystem::path();
}

bool autostart_enabled() {
    const auto path = autostart_entry_path();
    struct stat info {};
    // Any file at the path counts as enabled; its content is not checked.
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    // Exec: an argument in double quotes, with '"', '`', '$' and '\' escaped by a backslash; a '%' doubled.
    std::string exec = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            exec += '\\';
        // '%' opens a field code in Exec, so a literal one is written "%%".
        if (c == '%')
            exec += '%';
        exec += c;
    }
    // The panel then opens beside the user's first window without taking the focus from it.
    exec += "\" --background";
    // In the file's value, each backslash of the quoted argument is written twice (the string escape rule).
    std::string value;
    // Example: the program /opt/a$b gives the exec text "/opt/a\$b" --background (with its
    // quotes), which is written as "/opt/a\\$b" --background.
    for (const char c : exec) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vexora Driver\n"
           "Comment=Surveille le driver Vexora dès l'ouverture de session\n"
           "Exec=" +
           value +
           "\n"
           "Icon=vexora-panel\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, AutostartFailure> set_autostart(bool enabled, const std::filesystem::path& program) {
    using Step = AutostartFailure::Step;
    const auto path = autostart_entry_path();
    if (path.empty())
        return std::unexpected(AutostartFailure{
            .step = Step::NoHome, .path = {}, .failure = {.call = "user_config_home", .kind = Failure::Kind::NoHome}});
    if (!enabled) {
        // A missing entry (ENOENT) already means "disabled", so it is not a failure.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(
                AutostartFailure{.step = Step::Remove, .path = path, .failure = {"unlink", errno, path.string()}});
        return {};
    }
    if (auto made = make_directories(path.parent_path()); !made)
        return std::unexpected(
            AutostartFailure{.step = Step::Folder, .path = path.parent_path(), .failure = std::move(made.error())});
    // The umask can only be read by setting it, so it is set to 0 and put back at once; the file
    // then gets 0666 less the mask, for example 0644 under a 022 mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (auto written = write_file_atomically(path, autostart_entry_text(program), 0666 & ~mask); !written)
        return std::unexpected(
            AutostartFailure{.step = Step::Write, .path = path, .failure = std::move(written.error())});
    return {};
}

std::string autostart_failure_text(const AutostartFailure& failure) {
    switch (failure.step) {
    case AutostartFailure::Step::NoHome:
        break;
    case AutostartFailure::Step::Remove:
        return "Suppression de " + failure.path.string() + " : " + failure_text(failure.failure);
    case AutostartFailure::Step::Folder:
        return "Création de " + failure.path.string() + " : " + failure_text(failure.failure);
    case AutostartFailure::Step::Write:
        return "Écriture de " + failure.path.string() + " : " + failure_text(failure.failure);
    }
    // NoHome leaves the switch to reach this message, and so does any step value outside the enum.
    return "Aucun dossier de configuration personnel pour l'entrée de démarrage.";
}
