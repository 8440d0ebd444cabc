#pragma once

#include "platform/shared_library.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

// The window a dialog belongs to, as its windowing system names it.
struct DialogParent {
    enum class System : std::uint8_t { Unknown, X11, Wayland };
    System system = System::Unknown;
    std::uint64_t x11_window = 0; // the X11 window id (System::X11)
    // The handle of the window exported through the compositor's xdg-foreign protocol (System::Wayland); empty when
    // the compositor cannot export it.
    std::string wayland_handle;
    // Called on the calling thread while the dialog is open, about every 20 ms and after each of the dialog's own
    // events: the parent keeps its window painted and drops its input meanwhile. May be empty.
    std::function<void()> while_open;
};

// What an open-file dialog gave: the path chosen as text (bytes that are not valid UTF-8 as U+FFFD), nothing when the
// user cancelled; or, when no dialog could be shown at all, why (a sentence of its own, in French).
using PickedFile = std::expected<std::optional<std::string>, std::string>;

// The desktop's own single-file open dialog: through the desktop portal's FileChooser when
// org.freedesktop.portal.Desktop is on the session bus (asked through sd-bus), else GTK 3's dialog
// (GtkFileChooserNative). GTK is opened with dlopen only when no portal answers, so a panel that never needs its
// dialog never loads it; then, too, the dialog's labels take the user's language (use_desktop_language). Only the
// main thread asks for dialogs.
class FileDialogs {
public:
    explicit FileDialogs(std::string gtk_library = "libgtk-3.so.0");
    ~FileDialogs();
    FileDialogs(const FileDialogs&) = delete;
    FileDialogs& operator=(const FileDialogs&) = delete;

    // Blocks until the dialog closes.
    PickedFile pick_file(const DialogParent& parent, const std::string& title);

    struct Gtk;

private:
    std::expected<const Gtk*, std::string> gtk(const DialogParent& parent);
    std::optional<std::optional<std::string>> pick_with_portal(const DialogParent& parent, const std::string& title);
    std::optional<std::string> pick_with_gtk(const Gtk& gtk, const DialogParent& parent, const std::string& title);

    std::string library_;
    bool loading_tried_ = false;
    std::unique_ptr<LoadedLibrary<Gtk>> gtk_;
    std::string gtk_missing_; // why GTK cannot give a dialog, once that is known
    unsigned requests_ = 0;   // numbers the portal requests
};

// Why a library could not be used, as the message bar says it: the missing function and its library, or the dynamic
// loader's own words when the library itself could not be opened.
std::string library_failure_text(const LibraryFailure& failure);

// The user's language for the messages of the libraries the panel loads (the dialog's labels and buttons): the
// character-type and message categories of the C library's locale are set from the environment (LC_ALL,
// LC_MESSAGES, LC_CTYPE, LANG), while numbers, dates, money and sorting stay in the "C" locale, so nothing the panel
// reads or writes changes with the user's locale. False when the environment's locale is not installed.
bool use_desktop_language();

} // namespace shell
