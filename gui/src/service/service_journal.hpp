#pragma once

#include "platform/failure.hpp"

#include <expected>
#include <string>

// The user service's last journal lines, as `journalctl --user-unit vexora-driver -n LINES -o cat` prints them
// (the unit's own output and the service manager's lines about it), joined with "\n". Empty when the journal
// holds none. The failure is journalctl's start, or its end (Failure::Kind::Exited).
std::expected<std::string, Failure> read_service_journal(int lines = 12);

// Why the journal could not be read, as the journal card says it after "Journal illisible : ":
// "journalctl a échoué (code Some(1))", "journalctl : Fichier ou dossier introuvable (os error 2)".
std::string journal_failure_text(const Failure& failure);
