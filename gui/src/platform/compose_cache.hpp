#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

// libX11 reads the locale's whole Compose table (thousands of lines, a character at a time) when a program opens
// its X input method, which SDL does as it starts on X11, whether or not a text field ever takes input. It keeps
// the table parsed in a cache folder, read in one mapping instead, only where it is told of one (XCOMPOSECACHE, or an
// existing ~/.compose-cache), only for a user other than root, and only in a folder that user owns and no one else
// may write to.
//
// The folder for the panel's: $XDG_CACHE_HOME/vexora-panel/compose (else in ~/.cache), created owner-only when
// missing, for a process of effective user `euid`. Nothing for root, when XCOMPOSECACHE already names one (the user's
// choice), when there is no home, or when the folder cannot be made.
std::optional<std::filesystem::path> compose_cache_folder(uid_t euid);

// Names that folder in XCOMPOSECACHE for this process, when there is one. Called before any thread starts (it
// changes the environment); programs the panel starts inherit it.
void use_compose_cache();
