#pragma once

#include "platform/failure.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the driver is to be run. Field order is the key order of config.json.
struct DriverConfig {
    std::string driver_binary;
    std::string device_port;
    std::string device_vid = "03EB";
    std::string device_pid = "6119";
    std::uint32_t device_baud = 115200;
    std::string driver_host = "127.0.0.1";
    std::uint16_t driver_port = 38917;
    bool mcf_mock = false;
    std::string driver_mode = "local";
    std::string wss_url;
    std::string api_key;

    bool operator==(const DriverConfig&) const = default;
};

// The per-user configuration directory (norvik-driver under user_config_home()), created on demand; never fails.
// Empty when there is no per-user configuration home at all.
std::filesystem::path config_dir();

// The configuration directory, created on demand, or why it cannot be used: the creation that failed (its object is
// the directory), or Failure::Kind::NoHome when there is no per-user configuration home at all.
std::expected<std::filesystem::path, Failure> find_config_dir();

// The record in config.json, or the defaults when anything is wrong with it. Never writes.
DriverConfig load_config();

// What load_config found: the record, and when config.json exists but gave the defaults, the message saying so
// (the file, what was wrong, and where the old file will be kept by the first save). A file larger than 1 MiB, a
// directory and a symbolic link that leads nowhere give the defaults too. A file that loads but that other accounts
// can read (it holds the API key) gives its record and a message saying the next save makes it owner-only.
struct LoadedConfig {
    DriverConfig config;
    std::optional<std::string> problem;
    bool problem_is_warning = false; // the settings loaded; the problem is a risk (a file others can read)
};
LoadedConfig load_config_reporting();

// Strict reading of config.json's text: every key present once, exact types and ranges.
std::optional<DriverConfig> parse_config(std::string_view text);
// What is wrong with config.json's text: where, and which key.
struct ConfigRefusal {
    enum class Reason : std::uint8_t {
        InvalidUtf8,   // at `offset`
        ByteOrderMark, // the file starts with one
        Empty,         // nothing but white space
        InvalidJson,   // `line` and `column` of the byte the reader stopped at
        DuplicateKey,  // `key` twice
        NotObject,     // the content is no JSON object
        MissingKey,    // `key` absent
        NotText,       // `key` holds no string
        NotCount,      // `key` holds no whole number from 0 to `most`
        NotFlag,       // `key` holds no true or false
    } reason = Reason::Empty;
    std::string key;
    std::size_t offset = 0, line = 0, column = 0; // counted from 1
    std::uint64_t most = 0;
};
// The same, with what is wrong when the text is refused.
std::expected<DriverConfig, ConfigRefusal> parse_config_reporting(std::string_view text);
// In French: "clé « api_key » absente", "JSON invalide (ligne 6, colonne 15)".
std::string config_refusal_text(const ConfigRefusal& refusal);

// The name under which save_config keeps a config.json that does not load ("config.json.illisible-YYYYmmdd-HHMMSS",
// the old file's modification time in local time), beside the file its symbolic links lead to, or nothing when there
// is nothing to keep: no file, a file that loads, something other than a regular file or a directory.
std::optional<std::string> unreadable_config_backup_name(const std::filesystem::path& config_file);

// Brings the files back in step after a save that was interrupted (the panel killed part way): removes the stale
// temporary files of the save, and rewrites .env from a config.json that loads when .env's text differs from the one
// config.json gives, whatever the files' times. Returns true when .env was rewritten.
bool restore_config_files();

// config.json's exact text (two-space indent, no final line break).
std::string render_config(const DriverConfig& config);

// The variables the environment file gives the service, in file order, with their values as stored.
std::vector<std::pair<std::string, std::string>> env_entries(const DriverConfig& config);

// The service's environment file text (NAME=value lines, each ended by a line feed). A value the service manager
// would read differently is written in its double-quoted form; one that no form carries (a line break, a NUL,
// text it does not take as UTF-8) is refused, naming the variable.
struct EnvRefusal {
    enum class Reason : std::uint8_t { LineBreak, Nul, InvalidUtf8, NonCharacter } reason = Reason::LineBreak;
    std::string name;   // the variable
    char32_t point = 0; // NonCharacter: the Unicode non-character the value holds
};
std::expected<std::string, EnvRefusal> render_env(const DriverConfig& config);

// "Valeur invalide pour DRIVER_API_KEY : saut de ligne".
std::string env_refusal_text(const EnvRefusal& refusal);

// Writes config.json then .env in config_dir(), both 0600; a value .env cannot carry is refused before either file
// is written. A config.json in place that does not load is first kept under unreadable_config_backup_name. Either
// file may be a symbolic link: the file it leads to is replaced and the link stays.
struct SaveFailure {
    std::optional<EnvRefusal> refusal; // render_env's refusal of a value; nothing when a step failed
    Failure failure;                   // the step that failed (the directory's creation when it could not be created)
};
std::expected<void, SaveFailure> save_config(const DriverConfig& config);

// The failure as the message bar says it after "Erreur : ": the refusal, or the failed step's system text.
std::string save_failure_text(const SaveFailure& failure);
