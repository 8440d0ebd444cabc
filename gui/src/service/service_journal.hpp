#pragma once

#include <expected>
#include <string>

// The user service's last journal lines, as `journalctl --user-unit vexora-driver -n LINES -o cat` prints them
// (the unit's own output and the service manager's lines about it), joined with "\n". Empty when the journal
// holds none. The error is the system error text when journalctl cannot run, or its exit code.
std::expected<std::string, std::string> read_service_journal(int lines = 12);
