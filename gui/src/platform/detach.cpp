/*
 * Decides from standard output and GUI_DETACHED whether to leave the terminal, and if so spawns
 * its own executable with the same arguments, then exits.
 */
#include "platform/detach.hpp"

#include "platform/process.hpp"
#include "platform/system_text.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

bool in_terminal_to_leave() {
    if (!::isatty(STDOUT_FILENO))
        return false;
    // Any value that is valid UTF-8, not only the 1 set below, marks the detached copy.
    const char* detached = std::getenv("GUI_DETACHED");
    return !(detached && is_valid_utf8(detached));
}

void relaunch_detached_if_in_terminal(int argc, char** argv) {
    if (!in_terminal_to_leave())
        return;
    std::vector<char> path(4096);
    // readlink adds no terminating NUL, so only the returned length bounds the path used below.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        return; // no executable path: stay in the foreground
    SpawnRequest request{.program = std::string(path.data(), static_cast<size_t>(length)),
                         .args = std::vector<std::string>(argv + 1, argv + argc),
                         .stdin_target = StreamTarget::null(),
                         .stdout_target = StreamTarget::null(),
                         .stderr_target = StreamTarget::null(),
                         .extra_environment = {{"GUI_DETACHED", "1"}},
                         .reset_signals = false, // signals stay as they are
                         .new_session = true};
    (void)spawn_process(request); // whether it started is not examined
    // _Exit runs no atexit handlers and flushes no stdio buffers; it is reached even when the
    // spawn failed.
    std::_Exit(0);
}
