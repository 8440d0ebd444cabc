#pragma once

#include <filesystem>
#include <optional>

// The per-user configuration home, one rule for every per-user file (settings and the systemd user unit):
// XDG_CONFIG_HOME when it is an absolute path, else HOME/.config when HOME is absolute, else the home the user
// database records for the real user id, joined with .config. Never the working directory, never /etc: nothing
// when none of the three gives an absolute path.
std::optional<std::filesystem::path> user_config_home();

// The per-user state home (what lasts across sessions and reboots but is no setting): XDG_STATE_HOME when it is an
// absolute path, else the home found as above joined with .local/state; nothing when there is none.
std::optional<std::filesystem::path> user_state_home();

// The per-user cache home (what can be made again from other files): XDG_CACHE_HOME when it is an absolute path, else
// the home found as above joined with .cache; nothing when there is none.
std::optional<std::filesystem::path> user_cache_home();
