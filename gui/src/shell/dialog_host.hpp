#pragma once

#include <SDL.h>
#include <optional>
#include <string>

#include "shell/file_dialog.hpp"

namespace shell {

// The open-file dialog for the panel's SDL window, called from inside a frame. The dialog gets the window as its
// parent (its X11 id, or on Wayland a handle exported through xdg-foreign), and while it is open the window goes on
// showing the last frame it presented, painted again when it is exposed, raised or resized. Its input is dropped
// meanwhile, requests to close it too; a click on it brings the dialog forward. Other window events that arrive
// meanwhile are handed back to the event loop afterwards.
shell::PickedFile pick_file_for_window(shell::FileDialogs& dialogs, SDL_Window* window, SDL_Renderer* renderer,
                                       const std::string& title);

} // namespace shell
