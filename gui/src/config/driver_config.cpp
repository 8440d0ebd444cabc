#include "config/driver_config.hpp"

#include "platform/files.hpp"
#include "platform/system_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The home directory the user database records for the real user, or "" when there is none.
std::string user_database_home() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

using Json = nlohmann::json;

bool read_text(const Json& object, const char* key, std::string& field) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_string())
        return false;
    field = value->get_ref<const std::string&>();
    return true;
}

// A JSON integer written without fraction or exponent, not negative, at most `max`.
bool read_count(const Json& object, const char* key, std::uint64_t max, std::uint64_t& field) {
    const auto value = object.find(key);
    if (value == object.end())
        return false;
    if (value->is_number_unsigned())
        field = value->get<std::uint64_t>();
    else if (value->is_number_integer() && value->get<std::int64_t>() == 0) // "-0" is zero, not a negative number
        field = 0;
    else
        return false;
    return field <= max;
}

bool read_flag(const Json& object, const char* key, bool& field) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_boolean())
        return false;
    field = value->get<bool>();
    return true;
}

} // namespace

std::filesystem::path config_dir() {
    std::string home = environment_value("HOME");
    if (home.empty())
        home = user_database_home();
    if (home.empty())
        return ".";
    const std::string xdg = environment_value("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored rather than taken relative to the working directory.
    const std::filesystem::path base =
        xdg.starts_with('/') ? std::filesystem::path(xdg) : std::filesystem::path(home) / ".config";
    std::filesystem::path directory = base / "norvik-driver";
    // Normally one stat of a directory that exists; a failure shows up in the file operation that follows.
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    return directory;
}

std::optional<DriverConfig> parse_config(std::string_view text) {
    // The JSON reader would silently skip a byte-order mark; it is not white space, so the file is refused.
    if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    std::set<std::string> keys;
    bool duplicate = false;
    // The reader keeps the last of two equal keys without a word; the record's keys must be there once.
    const Json::parser_callback_t note_key = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    const Json document = Json::parse(text, note_key, /*allow_exceptions=*/false);
    if (document.is_discarded() || duplicate || !document.is_object())
        return std::nullopt;

    DriverConfig config;
    std::uint64_t baud = 0, port = 0;
    const bool complete =
        read_text(document, "driver_binary", config.driver_binary) &&
        read_text(document, "device_port", config.device_port) &&
        read_text(document, "device_vid", config.device_vid) && read_text(document, "device_pid", config.device_pid) &&
        read_count(document, "device_baud", UINT32_MAX, baud) &&
        read_text(document, "driver_host", config.driver_host) &&
        read_count(document, "driver_port", UINT16_MAX, port) && read_flag(document, "mcf_mock", config.mcf_mock) &&
        read_text(document, "driver_mode", config.driver_mode) && read_text(document, "wss_url", config.wss_url) &&
        read_text(document, "api_key", config.api_key);
    if (!complete)
        return std::nullopt;
    config.device_baud = static_cast<std::uint32_t>(baud);
    config.driver_port = static_cast<std::uint16_t>(port);
    return config;
}

DriverConfig load_config() {
    const auto text = read_whole_file(config_dir() / "config.json");
    if (!text)
        return {};
    return parse_config(*text).value_or(DriverConfig{});
}

std::string render_config(const DriverConfig& config) {
    nlohmann::ordered_json object;
    object["driver_binary"] = config.driver_binary;
    object["device_port"] = config.device_port;
    object["device_vid"] = config.device_vid;
    object["device_pid"] = config.device_pid;
    object["device_baud"] = config.device_baud;
    object["driver_host"] = config.driver_host;
    object["driver_port"] = config.driver_port;
    object["mcf_mock"] = config.mcf_mock;
    object["driver_mode"] = config.driver_mode;
    object["wss_url"] = config.wss_url;
    object["api_key"] = config.api_key;
    // Non-ASCII stays as UTF-8; a field holding invalid UTF-8 gets U+FFFD instead of an exception.
    return object.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_config(const DriverConfig& config) {
    const auto env = render_env(config);
    if (!env)
        return std::unexpected(env.error());
    const std::filesystem::path directory = config_dir();
    if (auto written = write_file_atomically(directory / "config.json", render_config(config)); !written)
        return written;
    return write_file_atomically(directory / ".env", *env);
}
