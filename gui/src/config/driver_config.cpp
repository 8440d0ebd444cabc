#include "config/driver_config.hpp"

#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/user_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

namespace {

using Json = nlohmann::json;

constexpr const char* config_file_name = "config.json";
constexpr const char* env_file_name = ".env";
// A config.json is a few hundred bytes: one larger than this is not read at all.
constexpr std::size_t config_most_bytes = 1 << 20;

std::optional<ConfigRefusal> key_refusal(ConfigRefusal::Reason reason, const char* key, std::uint64_t most = 0) {
    return ConfigRefusal{.reason = reason, .key = key, .most = most};
}

std::optional<ConfigRefusal> read_text(const Json& object, const char* key, std::string& field) {
    const auto value = object.find(key);
    if (value == object.end())
        return key_refusal(ConfigRefusal::Reason::MissingKey, key);
    if (!value->is_string())
        return key_refusal(ConfigRefusal::Reason::NotText, key);
    field = value->get_ref<const std::string&>();
    return std::nullopt;
}

// A JSON integer written without fraction or exponent, not negative, at most `max`.
std::optional<ConfigRefusal> read_count(const Json& object, const char* key, std::uint64_t max, std::uint64_t& field) {
    const auto value = object.find(key);
    if (value == object.end())
        return key_refusal(ConfigRefusal::Reason::MissingKey, key);
    bool fits = false;
    if (value->is_number_unsigned()) {
        field = value->get<std::uint64_t>();
        fits = field <= max;
    } else if (value->is_number_integer() && value->get<std::int64_t>() == 0) { // "-0" is zero, not a negative number
        field = 0;
        fits = true;
    }
    if (!fits)
        return key_refusal(ConfigRefusal::Reason::NotCount, key, max);
    return std::nullopt;
}

std::optional<ConfigRefusal> read_flag(const Json& object, const char* key, bool& field) {
    const auto value = object.find(key);
    if (value == object.end())
        return key_refusal(ConfigRefusal::Reason::MissingKey, key);
    if (!value->is_boolean())
        return key_refusal(ConfigRefusal::Reason::NotFlag, key);
    field = value->get<bool>();
    return std::nullopt;
}

// The refusal of invalid JSON at the byte at `offset`, with its line and column (both counted from 1).
ConfigRefusal invalid_json_at(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return {.reason = ConfigRefusal::Reason::InvalidJson, .line = line, .column = offset - line_start + 1};
}

// The old file's modification time as YYYYmmdd-HHMMSS, local time.
std::string modification_stamp(const struct stat& info) {
    tm local{};
    const time_t seconds = info.st_mtim.tv_sec;
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// The text .env should hold for the config.json in `directory`, when that file loads and .env can carry it.
std::optional<std::string> env_text_for_config(const std::filesystem::path& directory) {
    const auto text = read_regular_file(directory / config_file_name, config_most_bytes);
    if (!text)
        return std::nullopt;
    const auto config = parse_config(*text);
    if (!config)
        return std::nullopt;
    const auto env = render_env(*config);
    if (!env)
        return std::nullopt;
    return *env;
}

// A file kept under a new name beside it: a directory is renamed (nothing else can take its place while it is
// there), a file keeps its old name until the save replaces it.
std::expected<void, Failure> keep_aside(const std::filesystem::path& file, const std::filesystem::path& copy) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(Failure{"renameat2", errno, copy.string()});
        return {};
    }
    return keep_file_as(file, copy);
}

// Keeps a config.json that does not load beside it before the save replaces it; when it cannot be kept, the save
// stops there.
std::expected<void, Failure> keep_unreadable_config(const std::filesystem::path& file) {
    const auto name = unreadable_config_backup_name(file);
    if (!name)
        return {};
    // A name already taken (a file kept in the same second) gets a number after it.
    std::string candidate = *name;
    for (int n = 2;; ++n) {
        const auto kept = keep_aside(file, file.parent_path() / candidate);
        if (kept)
            return {};
        // Like every other failed step of the save, the error is the system's: the file is then not replaced.
        if (!kept.error().is(EEXIST) || n > 99)
            return std::unexpected(kept.error());
        candidate = *name + "-" + std::to_string(n);
    }
}

} // namespace

std::expected<std::filesystem::path, Failure> find_config_dir() {
    const auto home = user_config_home();
    if (!home)
        return std::unexpected(Failure{.call = "user_config_home", .kind = Failure::Kind::NoHome});
    std::filesystem::path directory = *home / "norvik-driver";
    // Normally one mkdir of a directory that exists already. Created owner-only: it holds the API key and the
    // driver's output.
    if (auto made = make_directories(directory, 0700); !made)
        return std::unexpected(std::move(made.error()));
    return directory;
}

std::filesystem::path config_dir() {
    auto found = find_config_dir();
    // A directory that could not be created is still where the files are looked for (and not found).
    return found ? std::move(*found) : std::filesystem::path(found.error().object);
}

std::string config_refusal_text(const ConfigRefusal& refusal) {
    using Reason = ConfigRefusal::Reason;
    const std::string key = "« " + refusal.key + " »";
    switch (refusal.reason) {
    case Reason::InvalidUtf8:
        return "texte UTF-8 invalide à l'octet " + std::to_string(refusal.offset);
    case Reason::ByteOrderMark:
        return "marque d'ordre des octets (BOM) en tête du fichier";
    case Reason::Empty:
        return "fichier vide";
    case Reason::InvalidJson:
        return "JSON invalide (ligne " + std::to_string(refusal.line) + ", colonne " + std::to_string(refusal.column) +
               ")";
    case Reason::DuplicateKey:
        return "clé " + key + " en double";
    case Reason::NotObject:
        return "le contenu n'est pas un objet JSON";
    case Reason::MissingKey:
        return "clé " + key + " absente";
    case Reason::NotText:
        return key + " doit être un texte";
    case Reason::NotCount:
        return key + " doit être un entier de 0 à " + std::to_string(refusal.most);
    case Reason::NotFlag:
        break;
    }
    return key + " doit valoir true ou false";
}

std::expected<DriverConfig, ConfigRefusal> parse_config_reporting(std::string_view text) {
    using Reason = ConfigRefusal::Reason;
    if (const auto invalid = first_invalid_utf8(text))
        return std::unexpected(ConfigRefusal{.reason = Reason::InvalidUtf8, .offset = *invalid + 1});
    // The JSON reader would silently skip a byte-order mark; it is not white space, so the file is refused.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(ConfigRefusal{.reason = Reason::ByteOrderMark});
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return std::unexpected(ConfigRefusal{.reason = Reason::Empty});
    std::set<std::string> keys;
    std::optional<std::string> duplicate;
    // The reader keeps the last of two equal keys without a word; the record's keys must be there once.
    const Json::parser_callback_t note_key = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second &&
            !duplicate)
            duplicate = parsed.get<std::string>();
        return true;
    };
    Json document;
    try {
        document = Json::parse(text, note_key);
    } catch (const Json::parse_error& error) {
        return std::unexpected(invalid_json_at(text, error.byte > 0 ? error.byte - 1 : 0));
    }
    if (duplicate)
        return std::unexpected(ConfigRefusal{.reason = Reason::DuplicateKey, .key = *duplicate});
    if (!document.is_object())
        return std::unexpected(ConfigRefusal{.reason = Reason::NotObject});

    DriverConfig config;
    std::uint64_t baud = 0, port = 0;
    const std::optional<ConfigRefusal> problems[] = {
        read_text(document, "driver_binary", config.driver_binary),
        read_text(document, "device_port", config.device_port),
        read_text(document, "device_vid", config.device_vid),
        read_text(document, "device_pid", config.device_pid),
        read_count(document, "device_baud", UINT32_MAX, baud),
        read_text(document, "driver_host", config.driver_host),
        read_count(document, "driver_port", UINT16_MAX, port),
        read_flag(document, "mcf_mock", config.mcf_mock),
        read_text(document, "driver_mode", config.driver_mode),
        read_text(document, "wss_url", config.wss_url),
        read_text(document, "api_key", config.api_key),
    };
    for (const auto& problem : problems)
        if (problem)
            return std::unexpected(*problem);
    config.device_baud = static_cast<std::uint32_t>(baud);
    config.driver_port = static_cast<std::uint16_t>(port);
    return config;
}

std::optional<DriverConfig> parse_config(std::string_view text) {
    auto parsed = parse_config_reporting(text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

LoadedConfig load_config_reporting() {
    const std::filesystem::path directory = config_dir();
    if (directory.empty())
        return {};
    const std::filesystem::path file = directory / config_file_name;
    const auto text = read_regular_file(file, config_most_bytes);
    std::string what;
    struct stat info {};
    if (text) {
        auto parsed = parse_config_reporting(*text);
        if (!parsed) {
            what = config_refusal_text(parsed.error());
        } else if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 044) != 0) {
            // It holds the API key: the next save writes it owner-only.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
            return {std::move(*parsed),
                    "config.json lisible par d'autres comptes (" + display_text(file.string()) + ", mode " + mode +
                        ") : il sera réécrit en 0600 au prochain enregistrement.",
                    true};
        } else {
            return {std::move(*parsed), std::nullopt};
        }
    } else if (text.error().is(ENOENT) && ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        what = "lien symbolique vers " + display_text(follow_links(file).string()) + ", introuvable";
    } else if (text.error().is(ENOENT)) {
        return {}; // no file yet: the defaults, nothing to say
    } else {
        what = failure_text(text.error());
    }
    std::string message =
        "config.json illisible (" + display_text(file.string()) + ") : " + what + " — réglages par défaut chargés";
    if (const auto backup = unreadable_config_backup_name(file))
        message += " ; l'ancien fichier sera gardé sous " + display_text(*backup) + " au premier enregistrement";
    return {DriverConfig{}, message + "."};
}

DriverConfig load_config() {
    return load_config_reporting().config;
}

std::optional<std::string> unreadable_config_backup_name(const std::filesystem::path& config_file) {
    const std::filesystem::path file = follow_links(config_file);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
        return std::nullopt;
    if (S_ISREG(info.st_mode))
        if (const auto text = read_regular_file(file, config_most_bytes); text && parse_config(*text))
            return std::nullopt;
    return file.filename().string() + ".illisible-" + modification_stamp(info);
}

bool restore_config_files() {
    const auto directory = find_config_dir();
    if (!directory)
        return false;
    const std::filesystem::path json = *directory / config_file_name, env = *directory / env_file_name;
    remove_stale_temporaries(json);
    remove_stale_temporaries(env);

    const auto wanted = env_text_for_config(*directory);
    if (!wanted)
        return false;
    // By content, not by time: a clock set back can make an old .env look newer than config.json.
    const std::filesystem::path env_file = follow_links(env);
    struct stat env_info {};
    if (::stat(env_file.c_str(), &env_info) == 0) {
        if (!S_ISREG(env_info.st_mode))
            return false;
        if (const auto current = read_regular_file(env_file, config_most_bytes); current && *current == *wanted)
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    return write_file_atomically(env_file, *wanted).has_value();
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

std::expected<void, SaveFailure> save_config(const DriverConfig& config) {
    const auto env = render_env(config);
    if (!env)
        return std::unexpected(SaveFailure{.refusal = env.error(), .failure = {}});
    const auto directory = find_config_dir();
    if (!directory)
        return std::unexpected(SaveFailure{.refusal = std::nullopt, .failure = directory.error()});
    // A symbolic link stays one: the file it leads to is replaced, in its own folder.
    const std::filesystem::path json = follow_links(*directory / config_file_name);
    auto saved = keep_unreadable_config(json);
    if (saved)
        saved = write_file_atomically(json, render_config(config));
    if (saved)
        saved = write_file_atomically(follow_links(*directory / env_file_name), *env);
    if (!saved)
        return std::unexpected(SaveFailure{.refusal = std::nullopt, .failure = std::move(saved.error())});
    return {};
}

std::string save_failure_text(const SaveFailure& failure) {
    return failure.refusal ? env_refusal_text(*failure.refusal) : failure_text(failure.failure);
}
