// config.json and .env: reading rules, exact output, the configuration directory, and how saving fails.
#include "config/driver_config.hpp"
#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The exact bytes render_config gives for a default record: two-space indent, this key order, and
// no newline after the closing brace. with_value edits copies of it.
const std::string default_json = R"({
  "driver_binary": "",
  "device_port": "",
  "device_vid": "03EB",
  "device_pid": "6119",
  "device_baud": 115200,
  "driver_host": "127.0.0.1",
  "driver_port": 38917,
  "mcf_mock": false,
  "driver_mode": "local",
  "wss_url": "",
  "api_key": ""
})";

// Default .env: the DEVICE_PORT, DRIVER_WSS_URL and DRIVER_API_KEY lines are absent because those
// fields are empty. Every line ends in a newline.
const std::string default_env = "DEVICE_VID=03EB\n"
                                "DEVICE_PID=6119\n"
                                "DEVICE_BAUD=115200\n"
                                "DRIVER_HOST=127.0.0.1\n"
                                "DRIVER_PORT=38917\n"
                                "MCF_MOCK=false\n"
                                "DRIVER_MODE=local\n";

// Same order as default_json. EveryKeyIsRequired takes each one away in turn.
const char* const keys[] = {"driver_binary", "device_port", "device_vid",  "device_pid", "device_baud", "driver_host",
                            "driver_port",   "mcf_mock",    "driver_mode", "wss_url",    "api_key"};

// Every field away from its default and different from the others, so a value landing in the wrong member shows.
DriverConfig all_fields_set() {
    // 4294967295 and 65535 are the largest values the parser accepts (4294967296 and 65536 are
    // refused below), so the round trip covers both upper bounds.
    return {.driver_binary = "/opt/vexora/driver",
            .device_port = "/dev/ttyUSB0",
            .device_vid = "vid",
            .device_pid = "pid",
            .device_baud = 4294967295u,
            .driver_host = "0.0.0.0",
            .driver_port = 65535,
            .mcf_mock = true,
            .driver_mode = "cloud",
            .wss_url = "wss://cloud.example.com/ws",
            .api_key = "key"};
}

// all_fields_set() as another writer might put it: keys in reverse order, on one line.
const std::string all_fields_json =
    R"({"api_key": "key", "wss_url": "wss://cloud.example.com/ws", "driver_mode": "cloud", "mcf_mock": true,)"
    R"( "driver_port": 65535, "driver_host": "0.0.0.0", "device_baud": 4294967295, "device_pid": "pid",)"
    R"( "device_vid": "vid", "device_port": "/dev/ttyUSB0", "driver_binary": "/opt/vexora/driver"})";

// Only the first occurrence is replaced. A missing pattern records a failure and returns the text
// unchanged, so a mistyped edit cannot silently test the default instead.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Matches the key together with its old value. For example, ("driver_port", "38917", "70000")
// turns `"driver_port": 38917` into `"driver_port": 70000` and touches nothing else.
std::string with_value(std::string_view key, std::string_view original, std::string_view value) {
    const std::string quoted = "\"" + std::string(key) + "\": ";
    return replaced(default_json, quoted + std::string(original), quoted + std::string(value));
}

// The 07777 mask keeps the permission and special bits and drops the file type. For example, a
// regular file's 0100600 gives 0600.
unsigned permission_bits(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Names in sorted order. Used to prove that no temporary or kept file was left beside the two
// files.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// These are the three fields whose .env lines appear only when non-empty, as the
// LinesFollowTheRecord cases show.
DriverConfig with_env_fields(std::string port, std::string url, std::string key) {
    DriverConfig config;
    config.device_port = std::move(port);
    config.wss_url = std::move(url);
    config.api_key = std::move(key);
    return config;
}

// What a save did: "saved", a refused value's text, or the failed step as "call object: text".
std::string save_said(const std::expected<void, SaveFailure>& saved) {
    if (saved)
        return "saved";
    // A refusal, when present, is reported instead of the failure.
    return saved.error().refusal ? env_refusal_text(*saved.error().refusal) : failure_said(saved.error().failure);
}

// A refused value's text, or what the save did instead.
std::string save_refusal(const std::expected<void, SaveFailure>& saved) {
    // Any other outcome is spelled out, so a test expecting a refusal shows what happened instead.
    return saved || !saved.error().refusal ? "not refused: " + save_said(saved)
                                           : env_refusal_text(*saved.error().refusal);
}

// The environment file's text, or the refusal.
std::string env_text(const DriverConfig& config) {
    // The "refused: " prefix lets one string comparison cover both a rendered file and a refusal.
    const auto text = render_env(config);
    return text ? *text : "refused: " + env_refusal_text(text.error());
}

} // namespace

// The cases set the reading rules. Every key must be present, with exactly its type. Numbers must
// be plain integers within range. Unknown keys may hold anything, but no top-level key may appear
// twice. Only JSON white space (space, tab, CR, LF, not form feed) may surround the object. A
// byte-order mark, a comment or invalid UTF-8 anywhere refuses the file.
TEST(ConfigRead, AcceptsOnlyCompleteStrictlyTypedObjects) {
    DriverConfig zeros;
    // Zero is the lowest accepted value for both numbers, and "-0" must parse to the same record.
    zeros.device_baud = 0;
    zeros.driver_port = 0;
    DriverConfig escaped;
    // The decoded form of the JSON escapes in the "escapes decoded" case, which must come out byte
    // for byte.
    escaped.driver_binary = "C:\\d\xC3\xA9/x\"";

    const struct {
        const char* name;
        std::string text;
        std::optional<DriverConfig> expected; // nullopt: the file is refused
    } cases[] = {
        {"default text", default_json, DriverConfig{}},
        {"every field set, keys in another order", all_fields_json, all_fields_set()},
        {"zero numbers", replaced(with_value("device_baud", "115200", "0"), "38917", "0"), zeros},
        {"minus zero is zero", replaced(with_value("device_baud", "115200", "-0"), "38917", "0"), zeros},
        {"escapes decoded", with_value("driver_binary", "\"\"", R"("C:\\d\u00e9\/x\"")"), escaped},
        {"unknown keys of any value",
         replaced(default_json, "{", R"({"extra": {"a": [1, null]}, "other": null, "n": -1.5,)"), DriverConfig{}},
        {"equal keys inside an unknown value", replaced(default_json, "{", R"({"extra": {"a": 1, "a": 2},)"),
         DriverConfig{}},
        {"white space around", " \t\r\n" + default_json + " \t\r\n\n", DriverConfig{}},

        {"driver_port 70000", with_value("driver_port", "38917", "70000"), std::nullopt},
        {"driver_port 65536", with_value("driver_port", "38917", "65536"), std::nullopt},
        {"device_baud 4294967296", with_value("device_baud", "115200", "4294967296"), std::nullopt},
        {"device_baud -1", with_value("device_baud", "115200", "-1"), std::nullopt},
        {"device_baud as a string", with_value("device_baud", "115200", "\"115200\""), std::nullopt},
        {"device_baud 115200.0", with_value("device_baud", "115200", "115200.0"), std::nullopt},
        {"device_baud 1152e2", with_value("device_baud", "115200", "1152e2"), std::nullopt},
        {"device_baud null", with_value("device_baud", "115200", "null"), std::nullopt},
        {"mcf_mock as a string", with_value("mcf_mock", "false", "\"false\""), std::nullopt},
        {"mcf_mock 0", with_value("mcf_mock", "false", "0"), std::nullopt},
        {"text null", with_value("driver_host", "\"127.0.0.1\"", "null"), std::nullopt},
        {"text as a number", with_value("device_vid", "\"03EB\"", "1003"), std::nullopt},
        {"text as an array", with_value("api_key", "\"\"", "[]"), std::nullopt},
        {"record key twice",
         replaced(default_json, "\"mcf_mock\": false", "\"mcf_mock\": false,\n  \"mcf_mock\": false"), std::nullopt},
        {"unknown key twice", replaced(default_json, "{", R"({"extra": 1, "extra": 1,)"), std::nullopt},
        {"text after the object", default_json + "x", std::nullopt},
        {"second object after the object", default_json + "{}", std::nullopt},
        {"form feed after the object", default_json + "\f", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" + default_json, std::nullopt},
        {"comment", "// settings\n" + default_json, std::nullopt},
        {"invalid UTF-8 in a value", with_value("driver_host", "\"127.0.0.1\"", "\"127.0.0.\xFF\""), std::nullopt},
        {"overlong UTF-8 in a value", with_value("driver_binary", "\"\"", "\"\xC0\xAF\""), std::nullopt},
        {"invalid UTF-8 in an unknown value", replaced(default_json, "{", "{\"extra\": \"\xED\xA0\x80\","),
         std::nullopt},
        {"invalid UTF-8 after the object", default_json + "\n\xC3", std::nullopt},
        {"lone surrogate escape", with_value("api_key", "\"\"", R"("\ud800")"), std::nullopt},
        {"an array", "[" + default_json + "]", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    // SCOPED_TRACE attaches the case name to any failure, and EXPECT lets the remaining cases
    // still run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_config(c.text), c.expected);
    }
}

TEST(ConfigRead, EveryKeyIsRequired) {
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        // Renamed rather than removed so the text stays valid JSON and only the key is missing.
        const std::string quoted = "\"" + std::string(key) + "\":";
        // For example, `"api_key":` becomes `"old_api_key":`. The renamed key is unknown and
        // ignored, so the refusal can only come from the absent key.
        EXPECT_EQ(parse_config(replaced(all_fields_json, quoted, "\"old_" + std::string(key) + "\":")), std::nullopt);
    }
}

// On any problem the whole record falls back to defaults, with no field taken from the file, and
// the file is neither removed nor rewritten.
TEST(ConfigLoad, FallsBackToDefaultsAndLeavesTheFile) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make; // puts something at config.json, or nothing
        DriverConfig expected;
        // Root passes permission checks, so the unreadable case would load for it and is skipped
        // under euid 0.
        bool root_can_read_anyway = false;
    } cases[] = {
        {"no file", [](const fs::path&) {}, DriverConfig{}},
        {"complete file", [](const fs::path& file) { write_file(file, all_fields_json); }, all_fields_set()},
        {"one key missing: no field is taken",
         [](const fs::path& file) { write_file(file, replaced(all_fields_json, "\"api_key\":", "\"apikey\":")); },
         DriverConfig{}},
        {"not UTF-8",
         [](const fs::path& file) { write_file(file, with_value("driver_binary", "\"\"", "\"/opt/\xE9\"")); },
         DriverConfig{}},
        {"a directory",
         [](const fs::path& file) {
             fs::create_directory(file);
             write_file(file / "inside", all_fields_json);
         },
         DriverConfig{}},
        {"unreadable",
         [](const fs::path& file) {
             write_file(file, all_fields_json);
             fs::permissions(file, fs::perms::none);
         },
         DriverConfig{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_can_read_anyway && ::geteuid() == 0)
            continue;
        ScratchHome home;
        fs::create_directories(home.config_directory());
        const fs::path file = home.config_directory() / "config.json";
        c.make(file);
        // Captured before loading so the file's presence and bytes can be compared afterwards. A
        // directory is never read.
        const bool existed = fs::exists(file);
        const std::string before = fs::is_regular_file(file) ? read_file(file) : "";

        EXPECT_EQ(load_config(), c.expected);
        EXPECT_EQ(fs::exists(file), existed);
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(read_file(file), before);
        }
    }
}

TEST(ConfigWrite, DefaultRecordFiles) {
    // These two exact texts are the reference every later save is compared with.
    EXPECT_EQ(render_config(DriverConfig{}), default_json);
    EXPECT_EQ(env_text(DriverConfig{}), default_env);

    ScratchHome home;
    ASSERT_TRUE(save_config(DriverConfig{}));
    EXPECT_EQ(read_file(home.config_directory() / "config.json"), default_json);
    EXPECT_EQ(read_file(home.config_directory() / ".env"), default_env);
    // No temporary file may be left beside them.
    EXPECT_EQ(names_in(home.config_directory()), (std::set<std::string>{"config.json", ".env"}));
}

TEST(ConfigWrite, EscapesRoundTrip) {
    DriverConfig config = all_fields_set();
    config.driver_binary = "C:\\Program Files\\\"vexora\"/driver \xC3\xA9\xF0\x9F\x93\xA6";
    // The length 8 and the separate '\0' are needed because a plain literal would end at the zero
    // byte. This way the key carries an embedded NUL.
    config.api_key = std::string("\b\t\n\f\r\x01\x1f\x7f", 8) + std::string(1, '\0') + "end";

    const std::string text = render_config(config);
    EXPECT_NE(text.find("\n  \"driver_binary\": \"C:\\\\Program Files\\\\\\\"vexora\\\"/driver "
                        "\xC3\xA9\xF0\x9F\x93\xA6\",\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  \"api_key\": \"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000end\"\n}"), std::string::npos)
        << text;
    EXPECT_EQ(parse_config(text), config);

    // Through the files: the program path is not in .env, so it can hold every escape; a key with a line break
    // cannot go to .env and is refused.
    ScratchHome home;
    // The line break in the key refuses the save before either file is replaced.
    EXPECT_EQ(save_refusal(save_config(config)), "Valeur invalide pour DRIVER_API_KEY : saut de ligne");
    // The same control bytes moved into the program path, which has no .env line, must save and
    // load back intact.
    config.driver_binary += config.api_key;
    config.api_key = "key";
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(load_config(), config);
}

TEST(ConfigWrite, InvalidUtf8InAFieldIsReplacedNotThrown) {
    DriverConfig config;
    config.driver_host = "h\xFFst";
    // The invalid byte is written as the replacement character's UTF-8 bytes instead of raising an
    // error.
    EXPECT_EQ(render_config(config), with_value("driver_host", "\"127.0.0.1\"", "\"h\xEF\xBF\xBDst\""));
}

// The first save writes the longer record. Exact equality after the shorter one shows that none of
// the longer text's tail survives, and a third save must produce identical bytes.
TEST(ConfigWrite, SavesReplaceWholeFilesAndRepeatIdentically) {
    ScratchHome home;
    const fs::path json = home.config_directory() / "config.json";
    const fs::path env = home.config_directory() / ".env";

    ASSERT_TRUE(save_config(all_fields_set()));
    // A shorter record after a longer one: nothing of the old text may remain.
    const DriverConfig shorter;
    ASSERT_TRUE(save_config(shorter));
    const std::string first_json = read_file(json), first_env = read_file(env);
    EXPECT_EQ(first_json, default_json);
    EXPECT_EQ(first_env, default_env);

    ASSERT_TRUE(save_config(shorter));
    EXPECT_EQ(read_file(json), first_json);
    EXPECT_EQ(read_file(env), first_env);
}

TEST(ConfigWrite, UnknownKeysAreGoneAfterTheNextSave) {
    ScratchHome home;
    fs::create_directories(home.config_directory());
    const fs::path json = home.config_directory() / "config.json";
    write_file(json, replaced(all_fields_json, "{", R"({"legacy": {"x": 1},)"));

    // Unknown keys are ignored on reading and are not carried in the record, so the save writes
    // only the eleven known keys.
    const DriverConfig loaded = load_config();
    ASSERT_EQ(loaded, all_fields_set());
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(read_file(json), render_config(all_fields_set()));
}

// Line order is DEVICE_PORT, then the seven lines always present, then DRIVER_WSS_URL and
// DRIVER_API_KEY. The first and last two appear only when non-empty and whatever the mode. Values
// are written unquoted as typed.
TEST(ConfigEnv, LinesFollowTheRecord) {
    DriverConfig mock_on;
    mock_on.mcf_mock = true;
    DriverConfig cloud_without_port;
    cloud_without_port.driver_mode = "cloud";
    cloud_without_port.wss_url = "wss://h/ws";
    DriverConfig empty_texts;
    empty_texts.device_vid = "";
    empty_texts.driver_host = "";
    empty_texts.driver_mode = "";
    // The five lines before MCF_MOCK in default_env, reused where only the later lines differ.
    const std::string tail = "DEVICE_VID=03EB\nDEVICE_PID=6119\nDEVICE_BAUD=115200\nDRIVER_HOST=127.0.0.1\n"
                             "DRIVER_PORT=38917\n";

    const struct {
        const char* name;
        DriverConfig config;
        std::string expected;
    } cases[] = {
        {"device port first", with_env_fields("/dev/ttyUSB0", "", ""), "DEVICE_PORT=/dev/ttyUSB0\n" + default_env},
        {"cloud lines in local mode too", with_env_fields("", "wss://h/ws", "k"),
         default_env + "DRIVER_WSS_URL=wss://h/ws\nDRIVER_API_KEY=k\n"},
        {"key alone", with_env_fields("", "", "k"), default_env + "DRIVER_API_KEY=k\n"},
        {"cloud mode without a port", cloud_without_port,
         tail + "MCF_MOCK=false\nDRIVER_MODE=cloud\nDRIVER_WSS_URL=wss://h/ws\n"},
        {"mock on", mock_on, tail + "MCF_MOCK=true\nDRIVER_MODE=local\n"},
        {"values as typed", with_env_fields("/dev/my port", "", "a=b #c \"d\""),
         "DEVICE_PORT=/dev/my port\n" + default_env + "DRIVER_API_KEY=a=b #c \"d\"\n"},
        {"empty texts keep their lines", empty_texts,
         "DEVICE_VID=\nDEVICE_PID=6119\nDEVICE_BAUD=115200\nDRIVER_HOST=\nDRIVER_PORT=38917\nMCF_MOCK=false\n"
         "DRIVER_MODE=\n"},
        {"everything", all_fields_set(),
         "DEVICE_PORT=/dev/ttyUSB0\nDEVICE_VID=vid\nDEVICE_PID=pid\nDEVICE_BAUD=4294967295\nDRIVER_HOST=0.0.0.0\n"
         "DRIVER_PORT=65535\nMCF_MOCK=true\nDRIVER_MODE=cloud\nDRIVER_WSS_URL=wss://cloud.example.com/ws\n"
         "DRIVER_API_KEY=key\n"},
    };
    // One home for every case, so each save has to replace the .env the previous case left.
    ScratchHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(env_text(c.config), c.expected);
        ASSERT_TRUE(save_config(c.config));
        EXPECT_EQ(read_file(home.config_directory() / ".env"), c.expected);
    }
}

// What the service manager's EnvironmentFile parser reads as written goes in as typed; what it would change goes
// in double quotes; what it cannot carry is refused.
TEST(ConfigEnv, ValuesTheServiceManagerWouldReadDifferently) {
    // Matches env_text's form for a refusal.
    const std::string refused = "refused: Valeur invalide pour DRIVER_API_KEY : ";
    const struct {
        std::string value;
        std::string line; // the DRIVER_API_KEY line, or the refusal
    } cases[] = {
        // Read as written.
        {"a=b #c \"d\"", "DRIVER_API_KEY=a=b #c \"d\"\n"},
        {"my key", "DRIVER_API_KEY=my key\n"},
        {"#hash;semi", "DRIVER_API_KEY=#hash;semi\n"},
        {"$HOME `x` a'b", "DRIVER_API_KEY=$HOME `x` a'b\n"},
        {"tab\tinside", "DRIVER_API_KEY=tab\tinside\n"},
        {"ctl\x01\x1f\x7f", "DRIVER_API_KEY=ctl\x01\x1f\x7f\n"},
        {"\xC2\xA0"
         "cl\xC3\xA9 \xF0\x9F\x93\xA6\xC2\xA0",
         "DRIVER_API_KEY=\xC2\xA0"
         "cl\xC3\xA9 \xF0\x9F\x93\xA6\xC2\xA0\n"},
        {"\xEF\xB7\x8F\xEF\xB7\xB0\xF4\x8F\xBF\xBD", "DRIVER_API_KEY=\xEF\xB7\x8F\xEF\xB7\xB0\xF4\x8F\xBF\xBD\n"},
        // Trimmed, unquoted or unescaped by the parser: double-quoted, with '"' and '\' escaped.
        {" lead", "DRIVER_API_KEY=\" lead\"\n"},
        {"trail ", "DRIVER_API_KEY=\"trail \"\n"},
        {"\ttab\t", "DRIVER_API_KEY=\"\ttab\t\"\n"},
        {"back\\slash", "DRIVER_API_KEY=\"back\\\\slash\"\n"},
        {"end\\", "DRIVER_API_KEY=\"end\\\\\"\n"},
        {"\"quoted\"", "DRIVER_API_KEY=\"\\\"quoted\\\"\"\n"},
        {"'single'", "DRIVER_API_KEY=\"'single'\"\n"},
        {"\"a\"b $`", "DRIVER_API_KEY=\"\\\"a\\\"b $`\"\n"},
        // Refused.
        {"a\nb", refused + "saut de ligne"},
        {"a\rb", refused + "saut de ligne"},
        {std::string("a\0b", 3), refused + "caractère nul"},
        {"h\xFFst", refused + "texte UTF-8 invalide"},
        {"\xC0\xAF", refused + "texte UTF-8 invalide"},
        {"\xED\xA0\x80", refused + "texte UTF-8 invalide"},
        {"x\xEF\xBF\xBF", refused + "caractère U+FFFF non admis"},
        {"\xEF\xB7\x90", refused + "caractère U+FDD0 non admis"},
        {"\xF4\x8F\xBF\xBF", refused + "caractère U+10FFFF non admis"},
    };
    ScratchHome home;
    const fs::path env = home.config_directory() / ".env", json = home.config_directory() / "config.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        DriverConfig config;
        config.api_key = c.value;
        // The expected line says whether the value is accepted. An accepted key line follows the
        // default lines because the key comes last.
        const bool accepted = !c.line.starts_with("refused: ");
        EXPECT_EQ(env_text(config), accepted ? default_env + c.line : c.line);

        // A refused value leaves both files as the last save wrote them.
        DriverConfig previous;
        previous.api_key = "previous";
        // A known previous save is made in each case so a refused save can be compared against it.
        ASSERT_TRUE(save_config(previous));
        const std::string previous_json = read_file(json), previous_env = read_file(env);
        const auto saved = save_config(config);
        EXPECT_EQ(saved.has_value(), accepted);
        // An accepted value also lands in config.json, escaped as render_config writes it.
        EXPECT_EQ(read_file(json), accepted ? render_config(config) : previous_json);
        EXPECT_EQ(read_file(env), accepted ? default_env + c.line : previous_env);
    }
}

// A pointer to member lets one loop put a line break into each of the seven text fields that reach
// .env. The refusal must name that field's variable, and neither file may exist afterwards.
TEST(ConfigEnv, RefusalNamesTheVariableAndWritesNothing) {
    const struct {
        std::string DriverConfig::*field;
        const char* name;
    } fields[] = {{&DriverConfig::device_port, "DEVICE_PORT"}, {&DriverConfig::device_vid, "DEVICE_VID"},
                  {&DriverConfig::device_pid, "DEVICE_PID"},   {&DriverConfig::driver_host, "DRIVER_HOST"},
                  {&DriverConfig::driver_mode, "DRIVER_MODE"}, {&DriverConfig::wss_url, "DRIVER_WSS_URL"},
                  {&DriverConfig::api_key, "DRIVER_API_KEY"}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        ScratchHome home;
        DriverConfig config = all_fields_set();
        // Assigns through the member pointer, so only the field under test holds the line break.
        config.*f.field = "ligne\nsuivante";
        EXPECT_EQ(save_refusal(save_config(config)),
                  "Valeur invalide pour " + std::string(f.name) + " : saut de ligne");
        EXPECT_FALSE(fs::exists(home.config_directory() / "config.json"));
        EXPECT_FALSE(fs::exists(home.config_directory() / ".env"));
    }
    // The program path is not in .env: it is saved whatever it holds.
    ScratchHome home;
    DriverConfig config;
    config.driver_binary = "/opt/ligne\nsuivante";
    EXPECT_TRUE(save_config(config));
}

// XDG_CONFIG_HOME is used only when it is absolute. Otherwise HOME/.config is used, and the
// password database's home replaces an empty or unset HOME.
TEST(ConfigDir, FollowsHomeAndXdgConfigHome) {
    // The home config_dir is expected to fall back to when HOME is empty or unset.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const fs::path user_home = user->pw_dir;
    const fs::path relative = "vexora-relative-xdg";
    // It must not exist beforehand, so the check after config_dir proves nothing was created
    // relative to the working directory.
    ASSERT_FALSE(fs::exists(relative));

    enum class Home { Scratch, Empty, Unset };
    enum class Xdg { Unset, Empty, Relative, Absolute };
    enum class Base { ScratchHome, UserHome, Xdg };
    const struct {
        const char* name;
        Home home;
        Xdg xdg;
        Base base;
    } cases[] = {
        {"HOME alone", Home::Scratch, Xdg::Unset, Base::ScratchHome},
        {"empty XDG_CONFIG_HOME ignored", Home::Scratch, Xdg::Empty, Base::ScratchHome},
        {"relative XDG_CONFIG_HOME ignored", Home::Scratch, Xdg::Relative, Base::ScratchHome},
        {"absolute XDG_CONFIG_HOME", Home::Scratch, Xdg::Absolute, Base::Xdg},
        {"empty HOME: user database", Home::Empty, Xdg::Relative, Base::UserHome},
        {"no HOME: user database", Home::Unset, Xdg::Unset, Base::UserHome},
        {"empty HOME with absolute XDG_CONFIG_HOME", Home::Empty, Xdg::Absolute, Base::Xdg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch_home, scratch_xdg;
        // nullopt stands for an unset variable and an empty string for a set but empty one, so the
        // two cases stay distinct.
        ScopedEnv home("HOME", c.home == Home::Scratch ? std::optional(scratch_home.path().string())
                               : c.home == Home::Empty ? std::optional(std::string())
                                                       : std::nullopt);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg == Xdg::Absolute   ? std::optional(scratch_xdg.path().string())
                                         : c.xdg == Xdg::Relative ? std::optional(relative.string())
                                         : c.xdg == Xdg::Empty    ? std::optional(std::string())
                                                                  : std::nullopt);
        const fs::path expected = c.base == Base::ScratchHome ? scratch_home.path() / ".config" / "norvik-driver"
                                  : c.base == Base::UserHome  ? user_home / ".config" / "norvik-driver"
                                                              : scratch_xdg.path() / "norvik-driver";
        // The user's real home is only borrowed: what config_dir creates there is removed again.
        const bool had_config = fs::exists(user_home / ".config");
        const bool had_directory = fs::exists(user_home / ".config" / "norvik-driver");

        EXPECT_EQ(config_dir(), expected);
        if (c.base != Base::UserHome) {
            EXPECT_TRUE(fs::is_directory(expected));
        }
        EXPECT_FALSE(fs::exists(relative));

        // The error_code form keeps a failed removal from throwing. fs::remove deletes a directory
        // only when it is empty, so a folder holding other files stays.
        std::error_code ignored;
        if (!had_directory)
            fs::remove(user_home / ".config" / "norvik-driver", ignored);
        if (!had_config)
            fs::remove(user_home / ".config", ignored);
    }
}

// Under umask 0277, for example, a file asked for as 0600 would come out 0400, and files that
// existed at 0644 keep their old bits unless changed. 0600 after every combination shows the mode
// is set explicitly.
TEST(ConfigSave, FilesAreOwnerOnly) {
    // Restored after the loop. Inside the loop the mask returns to 022 right after each save,
    // before any ASSERT can leave the test.
    const mode_t original_umask = ::umask(022);
    for (const mode_t mask : {022, 077, 0277, 0}) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE("umask " + std::to_string(mask) + (existed ? ", files existed with 0644" : ", new files"));
            ScratchHome home;
            const fs::path json = home.config_directory() / "config.json", env = home.config_directory() / ".env";
            if (existed) {
                fs::create_directories(home.config_directory());
                for (const auto& file : {json, env}) {
                    write_file(file, "old");
                    fs::permissions(file, fs::perms(0644));
                }
            }
            ::umask(mask);
            const auto saved = save_config(all_fields_set());
            ::umask(022);
            ASSERT_TRUE(saved) << save_said(saved);
            EXPECT_EQ(permission_bits(json), 0600u);
            EXPECT_EQ(permission_bits(env), 0600u);
            EXPECT_EQ(read_file(json), render_config(all_fields_set()));
        }
    }
    ::umask(original_umask);
}

TEST(ConfigSave, ConfigDirectoryThatIsAFile) {
    ScratchHome home;
    fs::create_directories(home.config_directory().parent_path());
    write_file(home.config_directory(), "not a directory");

    const auto saved = save_config(DriverConfig{});
    // The save stops at creating the directory, names the mkdir call, and leaves the file that
    // occupies its path untouched.
    EXPECT_EQ(save_said(saved), "mkdir " + home.config_directory().string() + ": " + system_error_text(ENOTDIR));
    EXPECT_EQ(read_file(home.config_directory()), "not a directory");
}

// A non-empty directory at .env makes the final rename fail with EISDIR. config.json, written
// first, keeps the new text, and the temporary for .env must not remain.
TEST(ConfigSave, EnvFailureKeepsConfigWritten) {
    ScratchHome home;
    fs::create_directories(home.config_directory() / ".env");
    write_file(home.config_directory() / ".env" / "inside", "x");

    const auto saved = save_config(all_fields_set());
    EXPECT_EQ(save_said(saved),
              "rename " + (home.config_directory() / ".env").string() + ": " + system_error_text(EISDIR));
    EXPECT_EQ(read_file(home.config_directory() / "config.json"), render_config(all_fields_set()));
    EXPECT_EQ(names_in(home.config_directory()), (std::set<std::string>{"config.json", ".env"}));
}

// With a 16-byte size limit the write of config.json fails part way with EFBIG. The old bytes of
// both files survive, and no temporary is left.
TEST(ConfigSave, FailedWriteLeavesOldFilesWhole) {
    ScratchHome home;
    fs::create_directories(home.config_directory());
    const fs::path json = home.config_directory() / "config.json", env = home.config_directory() / ".env";
    write_file(json, default_json);
    write_file(env, default_env);

    // A file size limit makes the write itself fail part way, for root too.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 16;
    // The default action of SIGXFSZ ends the process, so it is ignored to let the write return
    // EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_config(all_fields_set());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(save_said(saved), "write " + json.string() + ": " + system_error_text(EFBIG));
    EXPECT_EQ(read_file(json), default_json);
    EXPECT_EQ(read_file(env), default_env);
    EXPECT_EQ(names_in(home.config_directory()), (std::set<std::string>{"config.json", ".env"}));
}

// A 0500 directory denies creating entries to its owner. The save runs in a forked child, and only
// a short result string comes back through the pipe.
TEST(ConfigSave, ReadOnlyDirectory) {
    ScratchHome home;
    ASSERT_TRUE(save_config(DriverConfig{}));
    const fs::path directory = home.config_directory();
    fs::permissions(directory, fs::perms(0500));

    // Root ignores permission bits, so the save runs in a child that is the directory's owner without being root.
    int result_pipe[2];
    ASSERT_EQ(::pipe(result_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(result_pipe[0]);
        std::string result;
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            // The home, .config and the directory are handed to the unprivileged account, so the
            // child is their owner while the 0500 bits still bind it.
            for (const fs::path& path : {home.home(), home.home() / ".config", directory})
                if (::chown(path.c_str(), nobody, nobody) != 0)
                    result = "skip: chown failed";
            // setgid has to come first, since after setuid leaves root the group can no longer be
            // changed.
            if (result.empty() && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                result = "skip: cannot leave root";
        }
        if (result.empty()) {
            const auto saved = save_config(all_fields_set());
            // The step that meets the closed folder depends on the account: the copy of a file it cannot read, or
            // the new file beside one it can.
            result = saved ? std::string("saved") : failure_text(saved.error().failure);
        }
        (void)!::write(result_pipe[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    // Reads until end of file, which arrives once the child exits and its write end closes. The
    // parent's own write end was closed above, otherwise end of file would never come.
    std::string result;
    char buffer[256];
    for (ssize_t got; (got = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(got));
    ::close(result_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child always reaches _exit(0). Any other status means it died before writing its result.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (result.starts_with("skip: "))
        GTEST_SKIP() << result;

    // Only the error text is compared, without the failing step, since that step differs by
    // account.
    EXPECT_EQ(result, system_error_text(EACCES));
    // Gives the owner back the write bit that 0500 took away before the files are inspected.
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_EQ(read_file(directory / "config.json"), default_json);
    EXPECT_EQ(read_file(directory / ".env"), default_env);
    EXPECT_EQ(names_in(directory), (std::set<std::string>{"config.json", ".env"}));
}

namespace {

// 2026-03-04 05:06:07 UTC, the modification time the tests give a config.json that does not load.
constexpr time_t old_file_time = 1772600767;
// old_file_time formatted in UTC as year, month, day, a dash, then hour, minute and second. This
// is the suffix expected in kept names.
constexpr const char* old_file_stamp = "20260304-050607";

// times[0] is the access time and times[1] the modification time. AT_SYMLINK_NOFOLLOW would change
// a link itself, so callers pass an already followed path.
void set_modification_time(const fs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The local time zone is UTC for the life of the object: the kept file's name is in local time.
class UtcTimeZone {
public:
    // "UTC0" is a POSIX zone with zero offset. tzset makes the C library read TZ again
    // immediately.
    UtcTimeZone() : tz_("TZ", "UTC0") { ::tzset(); }
    ~UtcTimeZone() { ::tzset(); }

private:
    ScopedEnv tz_;
};

// A socket bound at `path`, closed with the object (the name stays).
class BoundSocket {
public:
    // bind creates the socket's name at `path`. Closing the descriptor leaves that name, so a
    // temporary object is enough to put a socket where config.json should be.
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~BoundSocket() { ::close(fd_); }

private:
    int fd_;
};

// For example, kept = false ends the sentence at "chargés.". Otherwise the sentence adds the name
// the file will be kept under, built from kept_name and old_file_stamp.
std::string problem_message(const fs::path& file, const std::string& what, bool kept,
                            const std::string& kept_name = "config.json") {
    return "config.json illisible (" + file.string() + ") : " + what + " — réglages par défaut chargés" +
           (kept ? " ; l'ancien fichier sera gardé sous " + kept_name + ".illisible-" + std::string(old_file_stamp) +
                       " au premier enregistrement."
                 : ".");
}

// What a test made at `file`'s place, once its links are followed, gets the old time and owner-only bits.
void age_and_close(const fs::path& file) {
    // Links are followed so time and bits land on the file itself. A dangling link, pipe, device
    // or socket is left as made. Owner-only bits keep the readable-by-others warning, checked in a
    // later test, out of the expected messages, and owner_exec keeps a directory searchable.
    const fs::path target = follow_links(file);
    const auto status = fs::symlink_status(target);
    if (fs::is_regular_file(status) || fs::is_directory(status)) {
        set_modification_time(target, old_file_time);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write |
                                    (fs::is_directory(status) ? fs::perms::owner_exec : fs::perms::none));
    }
}

} // namespace

// A config.json that gives the defaults is said, with what was wrong and where the old file will be kept; one that
// is not a regular file is refused without being opened for reading (a named pipe would wait for a writer).
TEST(ConfigLoad, ReportsWhyTheDefaultsWereLoaded) {
    UtcTimeZone utc;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string what; // "" when the file loads (or is absent) with nothing to say
        bool kept = true; // the message says where the old file will be kept
        DriverConfig expected = {};
        std::string kept_name = "config.json";
    } cases[] = {
        {"no file", [](const fs::path&) {}, ""},
        {"complete file", [](const fs::path& file) { write_file(file, all_fields_json); }, "", false, all_fields_set()},
        {"link to a complete file",
         [](const fs::path& file) {
             // The relative link resolves beside config.json, and the record must load through it.
             write_file(file.parent_path() / "real.json", all_fields_json);
             fs::create_symlink("real.json", file);
         },
         "", false, all_fields_set()},
        {"one key missing",
         [](const fs::path& file) { write_file(file, replaced(all_fields_json, "\"api_key\":", "\"apikey\":")); },
         "clé « api_key » absente"},
        {"text of the wrong type",
         [](const fs::path& file) { write_file(file, with_value("device_vid", "\"03EB\"", "3")); },
         "« device_vid » doit être un texte"},
        {"number out of range",
         [](const fs::path& file) { write_file(file, with_value("driver_port", "38917", "70000")); },
         "« driver_port » doit être un entier de 0 à 65535"},
        {"number in quotes",
         [](const fs::path& file) { write_file(file, with_value("device_baud", "115200", "\"115200\"")); },
         "« device_baud » doit être un entier de 0 à 4294967295"},
        {"flag as a string",
         [](const fs::path& file) { write_file(file, with_value("mcf_mock", "false", "\"false\"")); },
         "« mcf_mock » doit valoir true ou false"},
        {"invalid UTF-8 byte",
         [](const fs::path& file) { write_file(file, with_value("driver_binary", "\"\"", "\"/opt/\xE9\"")); },
         "texte UTF-8 invalide à l'octet 28"},
        {"key twice",
         [](const fs::path& file) { write_file(file, replaced(default_json, "{", "{\"api_key\": \"\",")); },
         "clé « api_key » en double"},
        {"JSON syntax", [](const fs::path& file) { write_file(file, replaced(default_json, "\"6119\",", "\"6119\"")); },
         "JSON invalide (ligne 6, colonne 15)"},
        {"byte-order mark", [](const fs::path& file) { write_file(file, "\xEF\xBB\xBF" + default_json); },
         "marque d'ordre des octets (BOM) en tête du fichier"},
        {"empty file", [](const fs::path& file) { write_file(file, ""); }, "fichier vide"},
        {"an array", [](const fs::path& file) { write_file(file, "[]"); }, "le contenu n'est pas un objet JSON"},
        {"link to a broken file: kept beside the file it leads to",
         [](const fs::path& file) {
             // A relative link to a broken file: the kept name is formed from the target's name,
             // real.json.
             write_file(file.parent_path() / "real.json", "{");
             fs::create_symlink("real.json", file);
         },
         "JSON invalide (ligne 1, colonne 2)",
         true,
         {},
         "real.json"},
        {"link that leads nowhere", [](const fs::path& file) { fs::create_symlink("missing.json", file); },
         "lien symbolique vers CONFIG/missing.json, introuvable", false},
        {"larger than 1 MiB",
         [](const fs::path& file) { write_file(file, all_fields_json + std::string(2 << 20, ' ')); },
         "fichier trop grand (" + std::to_string(all_fields_json.size() + (2 << 20)) + " octets, au plus 1048576)"},
        {"named pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "ce n'est pas un fichier ordinaire (tube nommé)", false},
        {"link to a named pipe",
         [](const fs::path& file) {
             // Reached through a link, the pipe must still be refused without being opened.
             ASSERT_EQ(::mkfifo((file.parent_path() / "pipe").c_str(), 0600), 0);
             fs::create_symlink("pipe", file);
         },
         "ce n'est pas un fichier ordinaire (tube nommé)", false},
        {"directory", [](const fs::path& file) { fs::create_directory(file); },
         "ce n'est pas un fichier ordinaire (répertoire)"},
        {"device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "ce n'est pas un fichier ordinaire (périphérique caractère)", false},
        {"socket", [](const fs::path& file) { BoundSocket socket(file); }, "ce n'est pas un fichier ordinaire (socket)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        fs::create_directories(home.config_directory());
        const fs::path file = home.config_directory() / "config.json";
        c.make(file);
        // Gives the made file old_file_time, so the kept name's stamp is known in advance.
        age_and_close(file);

        // Byte offsets count from 1. In the invalid-UTF-8 case, '{', the newline, two spaces and
        // `"driver_binary": "/opt/` take 27 bytes, so the bad byte is the 28th.
        const LoadedConfig loaded = load_config_reporting();
        EXPECT_EQ(loaded.config, c.expected);
        std::string what = c.what;
        // CONFIG stands for the directory, which is unknown while the table is built. 6 is the
        // placeholder's length.
        if (const auto at = what.find("CONFIG"); at != std::string::npos)
            what.replace(at, 6, home.config_directory().string());
        EXPECT_EQ(loaded.problem,
                  c.what.empty() ? std::nullopt : std::optional(problem_message(file, what, c.kept, c.kept_name)));
        // The plain loader must give the same record as the reporting one.
        EXPECT_EQ(load_config(), c.expected);
    }
}

TEST(ConfigLoad, UnreadableFileIsReported) {
    UtcTimeZone utc;
    ScratchHome home;
    fs::create_directories(home.config_directory());
    const fs::path file = home.config_directory() / "config.json";
    write_file(file, all_fields_json);
    fs::permissions(file, fs::perms::none);
    set_modification_time(file, old_file_time);

    // Root reads every file: the load runs in a child that owns the files without being root.
    const std::string result = run_in_child([&] {
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            // The file is given away as well as the folders, so its 0000 bits bind its owner.
            for (const fs::path& path : {home.home(), home.home() / ".config", home.config_directory(), file})
                if (::chown(path.c_str(), nobody, nobody) != 0)
                    return std::string("chown failed");
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                return std::string("cannot leave root");
        }
        // Where the user cannot even look the file up (a root folder of mode 0700, as in some chroots), no name
        // for keeping it can be given; everywhere else it is.
        struct stat info {};
        // If lstat cannot even find the file, no kept name can be promised, and the expected
        // message omits it.
        const bool visible = ::lstat(file.c_str(), &info) == 0;
        return std::string(visible ? "kept " : "not kept ") + load_config_reporting().problem.value_or("(no problem)");
    });
    const bool visible = result.starts_with("kept ");
    ASSERT_TRUE(visible || result.starts_with("not kept ")) << result;
    // Skips the "kept " or "not kept " prefix. In "not kept ", searching from index 4 passes the
    // space at 3 and finds the one at 8, so the message starts at 9. In "kept ", it starts at 5.
    EXPECT_EQ(result.substr(result.find(' ', visible ? 0 : 4) + 1),
              problem_message(file, system_error_text(EACCES), visible));
}

// The first save over a config.json that does not load keeps the old bytes beside it, owner-only; later saves, and
// saves over a file that loads, keep nothing more.
TEST(ConfigSave, KeepsAConfigThatDoesNotLoadBeforeReplacingIt) {
    UtcTimeZone utc;
    ScratchHome home;
    fs::create_directories(home.config_directory());
    const fs::path json = home.config_directory() / "config.json";
    const fs::path kept = home.config_directory() / ("config.json.illisible-" + std::string(old_file_stamp));
    // The user's settings, with one byte that is not UTF-8: they load as the defaults.
    const std::string broken = replaced(all_fields_json, "\"0.0.0.0\"", "\"0.0.0.\xFF\"");
    write_file(json, broken);
    // The 0644 bits show that the kept copy's 0600 is set by the save, not inherited.
    fs::permissions(json, fs::perms(0644));
    set_modification_time(json, old_file_time);

    DriverConfig changed;
    changed.driver_port = 8080;
    ASSERT_TRUE(save_config(changed));
    EXPECT_EQ(read_file(json), render_config(changed));
    EXPECT_EQ(read_file(kept), broken);
    EXPECT_EQ(permission_bits(kept), 0600u);
    EXPECT_EQ(names_in(home.config_directory()),
              (std::set<std::string>{"config.json", ".env", kept.filename().string()}));

    // Saved again: config.json now loads, nothing more is kept.
    ASSERT_TRUE(save_config(changed));
    // config.json, .env and the single kept copy.
    EXPECT_EQ(names_in(home.config_directory()).size(), 3u);

    // Broken again within the same second: the name is taken, the new copy gets a number after it.
    write_file(json, "{");
    // The same time gives the same stamp, so the second copy needs the "-2" suffix, and the first
    // copy keeps its bytes.
    set_modification_time(json, old_file_time);
    ASSERT_TRUE(save_config(changed));
    EXPECT_EQ(read_file(kept), broken);
    EXPECT_EQ(read_file(kept.string() + "-2"), "{");

    // A named pipe holds no bytes: it is replaced, nothing is kept.
    fs::remove(json);
    // The total becomes 4: the three names before plus the "-2" copy, with nothing kept for the
    // pipe.
    ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);
    ASSERT_TRUE(save_config(changed));
    EXPECT_EQ(read_file(json), render_config(changed));
    EXPECT_EQ(names_in(home.config_directory()).size(), 4u);
}

// Files that are not what they seem: the save still succeeds, keeps what was there, and a link stays a link.
TEST(ConfigSave, FilesThatAreNotWhatTheySeem) {
    UtcTimeZone utc;
    const DriverConfig saved = all_fields_set();
    // 2 << 20 spaces is 2,097,152 bytes, over the 1 MiB limit, so the file loads as the defaults
    // and is kept whole.
    const std::string big = all_fields_json + std::string(2 << 20, ' ');
    const struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
        std::function<void(const fs::path& file, const fs::path& elsewhere)> check;
    } cases[] = {
        {"a directory: renamed aside with what it holds",
         [](const fs::path& file, const fs::path&) {
             fs::create_directory(file);
             write_file(file / "inside", "x");
         },
         [](const fs::path& file, const fs::path&) {
             const fs::path kept = file.string() + ".illisible-" + old_file_stamp;
             EXPECT_TRUE(fs::is_directory(kept));
             EXPECT_EQ(read_file(kept / "inside"), "x");
         }},
        {"larger than 1 MiB: kept aside whole", [&](const fs::path& file, const fs::path&) { write_file(file, big); },
         [&](const fs::path& file, const fs::path&) {
             EXPECT_EQ(fs::file_size(file.string() + ".illisible-" + old_file_stamp), big.size());
         }},
        {"a link that leads nowhere: its target is written, the link stays",
         [](const fs::path& file, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "config.json", file); },
         [](const fs::path& file, const fs::path& elsewhere) {
             // The save writes through the dangling link, creates the target at 0600, and keeps
             // the link.
             EXPECT_TRUE(fs::is_symlink(file));
             EXPECT_EQ(permission_bits(elsewhere / "config.json"), 0600u);
         }},
        {"a link to a shop's configuration kept elsewhere",
         [](const fs::path& file, const fs::path& elsewhere) {
             write_file(elsewhere / "shop.json", render_config(DriverConfig{}));
             fs::create_symlink(elsewhere / "shop.json", file);
         },
         [](const fs::path& file, const fs::path& elsewhere) {
             EXPECT_TRUE(fs::is_symlink(file));
             // The absolute target is kept as it was. The target loaded without a problem, so
             // nothing is kept and no temporary is left beside it.
             EXPECT_EQ(fs::read_symlink(file), elsewhere / "shop.json");
             EXPECT_EQ(permission_bits(elsewhere / "shop.json"), 0600u);
             EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"shop.json"});
         }},
        {"a relative link to a broken file: kept beside it",
         [](const fs::path& file, const fs::path&) {
             write_file(file.parent_path() / "real.json", "{");
             fs::create_symlink("real.json", file);
         },
         [](const fs::path& file, const fs::path&) {
             EXPECT_TRUE(fs::is_symlink(file));
             // The kept copy is named after the target and placed beside it.
             EXPECT_EQ(read_file(file.parent_path() / ("real.json.illisible-" + std::string(old_file_stamp))), "{");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        // Holds link targets outside the configuration directory.
        TempDir elsewhere;
        fs::create_directories(home.config_directory());
        const fs::path file = home.config_directory() / "config.json";
        c.make(file, elsewhere.path());
        age_and_close(file);
        const auto result = save_config(saved);
        ASSERT_TRUE(result) << save_said(result);
        EXPECT_EQ(read_file(file), render_config(saved));
        // After the save the file must load cleanly, which includes not being readable by other
        // accounts.
        EXPECT_EQ(load_config_reporting().problem, std::nullopt);
        EXPECT_EQ(load_config(), saved);
        c.check(file, elsewhere.path());
    }
}

// config.json holds the API key: one that other accounts can read loads, is said at start, and the next save makes it
// owner-only.
TEST(ConfigLoad, ConfigReadableByOthersIsSaidAndMadeOwnerOnlyByTheNextSave) {
    // Each mode grants read to the group, to others, or to both.
    for (const mode_t mode : {0644u, 0640u, 0604u}) {
        SCOPED_TRACE(mode);
        ScratchHome home;
        fs::create_directories(home.config_directory());
        const fs::path file = home.config_directory() / "config.json";
        write_file(file, all_fields_json);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        const LoadedConfig loaded = load_config_reporting();
        EXPECT_EQ(loaded.config, all_fields_set());
        char bits[8];
        // %04o writes the mode with four digits, for example "0644", as the message shows it.
        std::snprintf(bits, sizeof bits, "%04o", mode);
        EXPECT_EQ(loaded.problem, "config.json lisible par d'autres comptes (" + file.string() + ", mode " + bits +
                                      ") : il sera réécrit en 0600 au prochain enregistrement.");
        EXPECT_TRUE(loaded.problem_is_warning) << "the settings loaded: a warning, not a failure";
        // The next save writes owner-only bits, after which loading reports nothing.
        ASSERT_TRUE(save_config(loaded.config));
        EXPECT_EQ(permission_bits(file), 0600u);
        EXPECT_EQ(load_config_reporting().problem, std::nullopt);
    }
}

// The configuration folder is created owner-only, whatever the umask.
TEST(ConfigDir, CreatedOwnerOnly) {
    ScratchHome home;
    // With umask 0 nothing is masked, so 0700 shows the directory is asked for owner-only rather
    // than narrowed by the mask.
    const mode_t old = ::umask(0);
    const fs::path directory = config_dir();
    ::umask(old);
    EXPECT_EQ(directory, home.config_directory());
    EXPECT_EQ(permission_bits(directory), 0700u);
}

// The directory cannot be created: the save gives the creation's error, not the ENOENT of the file that follows.
TEST(ConfigSave, ReadOnlyHomeGivesTheRealError) {
    ScratchHome home;
    std::string expected;
    const std::string result = run_in_read_only(
        home.home(),
        [] {
            const auto saved = save_config(all_fields_set());
            return save_said(saved);
        },
        expected);
    // The expected error text comes from `expected`, filled by run_in_read_only. The message must
    // name the mkdir of the configuration directory, and that directory must not exist.
    EXPECT_EQ(result, "mkdir " + home.config_directory().string() + ": " + expected);
    EXPECT_FALSE(fs::exists(home.config_directory()));
}

TEST(ConfigDir, MakeDirectoriesGivesTheFirstRealError) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    const auto made = [](const fs::path& path) {
        const auto result = make_directories(path);
        return result ? std::string("made") : failure_said(result.error());
    };
    EXPECT_EQ(made(dir.path() / "a/b/c"), "made");
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
    EXPECT_EQ(made(dir.path() / "a/b/c"), "made") << "an existing directory is fine";
    // A regular file anywhere on the path gives ENOTDIR, and the message names the full requested
    // path, not the part that is a file.
    for (const fs::path& path : {dir.path() / "file", dir.path() / "file/x/y"})
        EXPECT_EQ(made(path), "mkdir " + path.string() + ": " + system_error_text(ENOTDIR));
    std::string expected;
    const fs::path deeper = dir.path() / "new/deeper";
    const std::string result = run_in_read_only(
        dir.path(), [&] { return made(deeper); }, expected);
    EXPECT_EQ(result, "mkdir " + deeper.string() + ": " + expected);
}

// After a save that was killed part way, the next start removes the save's temporary files (its exact names only,
// and not one a living writer holds) and brings .env back in step with config.json.
TEST(ConfigRestore, RemovesStaleTemporariesAndRewritesAnEnvLeftBehind) {
    ScratchHome home;
    const fs::path directory = home.config_directory();
    DriverConfig before, after = all_fields_set();
    // Neither record is ever refused, so both renderings are dereferenced directly.
    const std::string before_env = *render_env(before), after_env = *render_env(after);

    enum class Env { Old, Same, Missing, EditedLater };
    const struct {
        const char* name;
        Env env;
        bool rewritten;
    } cases[] = {
        {"config.json replaced, .env not yet", Env::Old, true},
        {"both written", Env::Same, false},
        {"first save killed before .env", Env::Missing, true},
        {".env newer but different (a clock set back)", Env::EditedLater, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory.
        fs::remove_all(directory);
        fs::create_directories(directory);
        // config.json is given old_file_time + 10. An "Old" .env is older, at old_file_time, while
        // "EditedLater" is newer, at old_file_time + 20, yet still differs. Its rewrite shows the
        // decision rests on content, not only on times.
        if (c.env == Env::Old || c.env == Env::EditedLater) {
            write_file(directory / ".env", c.env == Env::Old ? before_env : before_env + "EXTRA=1\n");
            set_modification_time(directory / ".env", c.env == Env::Old ? old_file_time : old_file_time + 20);
        }
        write_file(directory / "config.json", render_config(after));
        set_modification_time(directory / "config.json", old_file_time + 10);
        if (c.env == Env::Same)
            write_file(directory / ".env", after_env);
        const std::string env_before = fs::exists(directory / ".env") ? read_file(directory / ".env") : "(none)";

        // True only when .env was rewritten. An .env that already matches is left alone.
        EXPECT_EQ(restore_config_files(), c.rewritten);
        EXPECT_EQ(read_file(directory / ".env"), c.rewritten ? after_env : env_before);
        if (c.rewritten) {
            EXPECT_EQ(permission_bits(directory / ".env"), 0600u);
        }
    }

    // A config.json that does not load says nothing about .env: it is left as it is.
    write_file(directory / "config.json", "{");
    write_file(directory / ".env", before_env);
    set_modification_time(directory / ".env", old_file_time);
    EXPECT_FALSE(restore_config_files());
    EXPECT_EQ(read_file(directory / ".env"), before_env);

    // Temporary files: only the save's own names go, and only when no writer holds them.
    const std::set<std::string> stale = {".config.json.Ab12Cd", "..env.xYz789", ".config.json.000000"};
    const std::set<std::string> others = {".config.json.Ab12C",    ".config.json.Ab12Cde",
                                          ".config.json.Ab-2Cd",   "config.json.Ab12Cd",
                                          ".config.json.Ab12Cd.x", "..env.xYz78",
                                          ".driver.log.Ab12Cd",    "config.json.illisible-20260304-050607"};
    for (const auto& name : stale)
        write_file(directory / name, "partial");
    for (const auto& name : others)
        write_file(directory / name, "other");
    // A directory and a symlink with matching names are left: only regular files go.
    fs::create_directory(directory / "..env.dir123");
    fs::create_symlink("/dev/null", directory / "..env.link12");
    write_file(directory / ".config.json.Held12", "being written");
    // The exclusive flock stands for a save still writing, so that file must stay.
    const int held = ::open((directory / ".config.json.Held12").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // The return value is not checked here, only which names remain.
    restore_config_files();
    std::set<std::string> expected = others;
    expected.insert({"config.json", ".env", "..env.dir123", "..env.link12", ".config.json.Held12"});
    EXPECT_EQ(names_in(directory), expected);
    ::close(held);
}
