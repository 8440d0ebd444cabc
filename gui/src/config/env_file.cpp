#include "config/driver_config.hpp"

#include "platform/system_text.hpp"

#include <cstdio>

// The service manager reads this file (EnvironmentFile=). Its parser trims white space around a value, takes a
// leading quote as the start of a quoted value and a backslash as an escape (a final one joins the next line).
// A value it reads as written goes in as typed; any other is written in its double-quoted form, in which only
// '"' and '\' need a backslash. What no form can carry is refused: a line break (it would end the value), a NUL
// and text that is not valid UTF-8 or holds a Unicode non-character (it then ignores the whole file).

namespace {

bool is_non_character(char32_t point) {
    return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE;
}

// Why the value of `name` cannot reach the service exactly, or nothing when it can.
std::optional<EnvRefusal> refusal(const std::string& name, std::string_view value) {
    using Reason = EnvRefusal::Reason;
    if (value.find_first_of("\n\r") != std::string_view::npos)
        return EnvRefusal{Reason::LineBreak, name};
    if (value.find('\0') != std::string_view::npos)
        return EnvRefusal{Reason::Nul, name};
    if (!is_valid_utf8(value))
        return EnvRefusal{Reason::InvalidUtf8, name};
    for (size_t at = 0; at < value.size();) {
        const auto [point, length] = decode_utf8(value, at);
        at += length;
        if (is_non_character(point))
            return EnvRefusal{Reason::NonCharacter, name, point};
    }
    return std::nullopt;
}

bool read_as_written(std::string_view value) {
    if (value.empty())
        return true;
    if (value.find('\\') != std::string_view::npos)
        return false;
    const char first = value.front(), last = value.back();
    return first != ' ' && first != '\t' && first != '"' && first != '\'' && last != ' ' && last != '\t';
}

std::string double_quoted(std::string_view value) {
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + '"';
}

} // namespace

std::vector<std::pair<std::string, std::string>> env_entries(const DriverConfig& config) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!config.device_port.empty())
        entries.emplace_back("DEVICE_PORT", config.device_port);
    entries.emplace_back("DEVICE_VID", config.device_vid);
    entries.emplace_back("DEVICE_PID", config.device_pid);
    entries.emplace_back("DEVICE_BAUD", std::to_string(config.device_baud));
    entries.emplace_back("DRIVER_HOST", config.driver_host);
    entries.emplace_back("DRIVER_PORT", std::to_string(config.driver_port));
    entries.emplace_back("MCF_MOCK", config.mcf_mock ? "true" : "false");
    entries.emplace_back("DRIVER_MODE", config.driver_mode);
    // Written whenever set, in local mode too: the cloud settings survive a switch back and forth.
    if (!config.wss_url.empty())
        entries.emplace_back("DRIVER_WSS_URL", config.wss_url);
    if (!config.api_key.empty())
        entries.emplace_back("DRIVER_API_KEY", config.api_key);
    return entries;
}

std::string env_refusal_text(const EnvRefusal& refusal) {
    std::string why;
    switch (refusal.reason) {
    case EnvRefusal::Reason::LineBreak:
        why = "saut de ligne";
        break;
    case EnvRefusal::Reason::Nul:
        why = "caractère nul";
        break;
    case EnvRefusal::Reason::InvalidUtf8:
        why = "texte UTF-8 invalide";
        break;
    case EnvRefusal::Reason::NonCharacter: {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(refusal.point));
        why = "caractère " + std::string(name) + " non admis";
        break;
    }
    }
    return "Valeur invalide pour " + refusal.name + " : " + why;
}

std::expected<std::string, EnvRefusal> render_env(const DriverConfig& config) {
    std::string text;
    for (const auto& [name, value] : env_entries(config)) {
        if (auto why = refusal(name, value))
            return std::unexpected(std::move(*why));
        text += name + "=" + (read_as_written(value) ? value : double_quoted(value)) + "\n";
    }
    return text;
}
