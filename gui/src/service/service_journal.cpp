/*
 * Reads the service's last journal lines by running journalctl, and words its failures for the
 * journal card. An abnormal or non-zero end becomes Failure::Kind::Exited, trailing newlines are
 * cut, and journalctl's "-- No entries --" line becomes empty text.
 */
#include "service/service_journal.hpp"

#include "platform/process.hpp"
#include "platform/system_text.hpp"

#include <sys/wait.h>

std::expected<std::string, Failure> read_service_journal(int lines) {
    const auto result = run_command_capture(
        "journalctl", {"--user-unit", "vexora-driver", "-n", std::to_string(lines), "-o", "cat", "--no-pager", "-q"});
    if (!result)
        return std::unexpected(result.error());
    // A death by signal also counts as failure: WIFEXITED is false then, so WEXITSTATUS is never
    // read for it.
    if (!WIFEXITED(result->wait_status) || WEXITSTATUS(result->wait_status) != 0)
        return std::unexpected(Failure{.call = "journalctl",
                                       .object = "vexora-driver",
                                       .kind = Failure::Kind::Exited,
                                       .wait_status = result->wait_status});
    std::string text = display_text(result->output);
    while (text.ends_with('\n'))
        text.pop_back();
    if (text == "-- No entries --")
        text.clear();
    return text;
}

std::string journal_failure_text(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::Exited:
        return failure_text(failure);
    case Failure::Kind::NoThread:
        return "pas de fil pour lire le journal";
    default:
        return "journalctl : " + failure_text(failure);
    }
}
