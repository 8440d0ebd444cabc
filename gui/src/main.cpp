// Vexora Panel: frees the terminal it was started from, opens the window, creates the panel and runs the window's
// event loop until the window is closed.
#include "a11y/accessibility.hpp"
#include "app/control_panel.hpp"
#include "fonts/atlas_cache.hpp"
#include "fonts/fonts.hpp"
#include "platform/compose_cache.hpp"
#include "platform/core_dumps.hpp"
#include "platform/detach.hpp"
#include "platform/session_bus.hpp"
#include "shell/desktop_link.hpp"
#include "shell/window.hpp"

#include <cstdio>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

int fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    forbid_core_dumps();       // the API key is in memory: no core file may hold it
    pin_session_bus_address(); // before any thread: no library may fork a bus launcher later
    use_compose_cache();       // before any thread too: libX11 parses the Compose table once, not at every start

    // One panel per session: a second launch brings the first one's window to the front and leaves, saying so on
    // standard error, still in the terminal it was started from. A launch from a terminal that is the first lets
    // its claim go and starts its detached copy, which claims the session again.
    std::optional<InstanceClaim> instance = claim_session_for_panel();
    if (!instance)
        return 0;
    if (in_terminal_to_leave()) {
        std::fflush(nullptr);
        instance.reset();
        relaunch_detached_if_in_terminal(argc, argv);
        // Still here: the program's own path could not be read, and it stays in the terminal.
        instance = claim_session_for_panel();
        if (!instance)
            return 0;
    }

    // While SDL starts and the window opens, a second thread takes the atlas from the cache file, or finds the fonts
    // and builds it (and writes the cache file); it is waited for before the first frame. The service manager is
    // never waited for: the panel follows it from a thread.
    ImFontAtlas atlas;
    AtlasBuilder fonts(atlas, atlas_cache_path());

    // "--background" (the session's autostart entry): the window opens without taking the focus.
    bool background = false;
    for (int i = 1; i < argc; ++i)
        background = background || std::string_view(argv[i]) == "--background";
    shell::Window window;
    if (auto opened = window.open(atlas, fonts, background); !opened)
        return fail(opened.error());
    a11y::Accessibility accessibility(window.accessibility_waker());
    // The panel cannot run without its status poller: a thread that cannot be started ends it here.
    std::optional<ControlPanel> created;
    try {
        created.emplace(ControlPanel::create(window.context(), window.status_waker()));
    } catch (const std::system_error& error) {
        return fail(std::string("the status poller cannot start: ") + error.what());
    }
    ControlPanel& panel = *created;
    window.connect(panel, accessibility);
    // Notices, files opened in the desktop's applications, and the desktop's requests (a second launch, an action).
    shell::DesktopLink desktop(window.sdl_window(), panel, std::move(*instance));
    window.on_event([&desktop](const SDL_Event& event) { return desktop.handle(event); });
    if (auto uploaded = window.upload_fonts(fonts); !uploaded)
        return fail(uploaded.error());

    window.run(panel, accessibility);

    desktop.shut(); // the notice still shown goes with the panel
    accessibility.shutdown();
    window.close();
    // The poller thread is never joined; a driver the panel started keeps running (its handle is only released).
    std::fflush(nullptr);
    std::_Exit(0);
}
