#include "service/service_journal.hpp"

#include "platform/process.hpp"
#include "platform/system_text.hpp"

#include <sys/wait.h>

std::expected<std::string, std::string> read_service_journal(int lines) {
    const auto result = run_command_capture(
        "journalctl", {"--user-unit", "vexora-driver", "-n", std::to_string(lines), "-o", "cat", "--no-pager", "-q"});
    if (!result)
        return std::unexpected("journalctl : " + failure_text(result.error()));
    if (!WIFEXITED(result->wait_status) || WEXITSTATUS(result->wait_status) != 0)
        return std::unexpected("journalctl a échoué (code " + exit_code_text(result->wait_status) + ")");
    std::string text = display_text(result->output);
    while (text.ends_with('\n'))
        text.pop_back();
    if (text == "-- No entries --")
        text.clear();
    return text;
}
