#pragma once

// Started from a terminal, starts a detached copy of the program (GUI_DETACHED=1, every standard stream on
// /dev/null, a session of its own so the terminal's hang-up at its end does not reach it) and leaves at once, so
// the shell prompt comes back. Returns, doing nothing, when standard output is not a terminal (a launcher, a
// service, redirected output), in the detached copy itself, and when the program's own path cannot be read.
void relaunch_detached_if_in_terminal(int argc, char** argv);

// Whether `relaunch_detached_if_in_terminal` would start a detached copy: standard output is a terminal and this is
// not the detached copy itself.
bool in_terminal_to_leave();
