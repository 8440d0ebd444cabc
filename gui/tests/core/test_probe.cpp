// The status probe against the real stand-in driver on 127.0.0.1.

#include "driver/probe.hpp"
#include "platform/port_owner.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// The value-initialized status that every refused or unreachable probe must equal exactly, so a
// field left set by a partial read shows up as a mismatch.
const DriverStatus not_running{};

} // namespace

TEST(Probe, ReadsWhatTheDriverAnswers) {
    // Whether the probe should follow its /health request with a GET /check; the loop turns this
    // into an expected count of one or zero.
    enum Check { Asked, NotAsked };
    struct Case {
        const char* what;
        StandinOptions options;
        DriverStatus expected;
        Check check;
    };
    // The /health status decides first: 299 is accepted, while 300 and 500 give not_running
    // without a /check, even with a valid body. A 2xx body that is not JSON still counts as
    // running but stops before /check. JSON that parses, even an array or with wrongly typed
    // fields, leads to /check, with an empty version and a false mock where the field has the
    // wrong type.
    const std::vector<Case> cases = {
        {"plain driver", {}, {true, "1.4.2", false, true}, Asked},
        {"simulated device",
         {{"MCF_MOCK", "true"}, {"STANDIN_VERSION", "2.0.0-rc1"}},
         {true, "2.0.0-rc1", true, true},
         Asked},
        {"health 500",
         {{"STANDIN_HEALTH_STATUS", "500"}, {"STANDIN_HEALTH_BODY", R"({"version":"1.4.2"})"}},
         not_running,
         NotAsked},
        {"health 300", {{"STANDIN_HEALTH_STATUS", "300"}}, not_running, NotAsked},
        {"health 299", {{"STANDIN_HEALTH_STATUS", "299"}}, {true, "1.4.2", false, true}, Asked},
        {"health empty body", {{"STANDIN_HEALTH_BODY", ""}}, {true, "", false, false}, NotAsked},
        {"health plain text", {{"STANDIN_HEALTH_BODY", "OK"}}, {true, "", false, false}, NotAsked},
        {"version not a string", {{"STANDIN_HEALTH_BODY", R"({"version": 2})"}}, {true, "", false, true}, Asked},
        {"mock not a boolean",
         {{"STANDIN_HEALTH_BODY", R"({"version":"1","mock":"true"})"}},
         {true, "1", false, true},
         Asked},
        {"health body not an object", {{"STANDIN_HEALTH_BODY", R"(["1.4.2", true])"}}, {true, "", false, true}, Asked},
        {"check 503 but Ready",
         {{"STANDIN_CHECK_STATUS", "503"}, {"STANDIN_CHECK_BODY", R"({"status":"Ready"})"}},
         {true, "1.4.2", false, true},
         Asked},
        {"check lower case", {{"STANDIN_CHECK_BODY", R"({"status":"ready"})"}}, {true, "1.4.2", false, false}, Asked},
        {"check trailing space",
         {{"STANDIN_CHECK_BODY", R"({"status":"Ready "})"}},
         {true, "1.4.2", false, false},
         Asked},
        {"check status not a string",
         {{"STANDIN_CHECK_BODY", R"({"status":true})"}},
         {true, "1.4.2", false, false},
         Asked},
        {"check body a bare string", {{"STANDIN_CHECK_BODY", R"("Ready")"}}, {true, "1.4.2", false, false}, Asked},
        {"check body not JSON", {{"STANDIN_CHECK_BODY", "Ready"}}, {true, "1.4.2", false, false}, Asked},
        {"answers after the time limit", {{"STANDIN_DELAY_MS", "1500"}}, not_running, NotAsked},
    };
    // For /check only the body counts: a 503 carrying "Ready" still gives true in the last field,
    // while "ready", "Ready " and non-string or non-JSON bodies give false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandinDriver driver(c.options);
        EXPECT_EQ(probe_driver("127.0.0.1", driver.port()), c.expected);
        // The stand-in logs each request as it arrives, before answering it.
        EXPECT_EQ(count_requests(driver.output(), "GET /health"), 1u) << driver.output();
        EXPECT_EQ(count_requests(driver.output(), "GET /check"), c.check == Asked ? 1u : 0u) << driver.output();
    }
}

// A single closed port serves all cases; an unreachable host and hosts that cannot form a URL must
// all give exactly not_running.
TEST(Probe, UnreachableDriverGivesTheDefault) {
    const std::uint16_t port = closed_port();
    struct Case {
        const char* what;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"nothing listening", "127.0.0.1"},
        {"empty host", ""},
        {"host with a space", "127.0.0.1 x"},
        {"unbalanced bracket", "[::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(probe_driver(c.host, port), not_running);
    }
}

// The host goes into "http://{host}:{port}": an IPv6 address only in brackets, as a URL has it.
TEST(Probe, IpVersionSixAddressInBrackets) {
    StandinDriver driver(StandinOptions{{"DRIVER_HOST", "::1"}});
    EXPECT_EQ(probe_driver("[::1]", driver.port()), (DriverStatus{true, "1.4.2", false, true}));
    EXPECT_EQ(probe_driver("::1", driver.port()), not_running);
    EXPECT_EQ(count_requests(driver.output(), "GET /health"), 1u) << driver.output();
}

TEST(Probe, ProxyVariablesDoNotDivertIt) {
    StandinDriver driver;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    ScopedEnv http("http_proxy", proxy), http_upper("HTTP_PROXY", proxy), all("all_proxy", proxy),
        all_upper("ALL_PROXY", proxy), no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
    EXPECT_EQ(probe_driver("127.0.0.1", driver.port()), (DriverStatus{true, "1.4.2", false, true}));
}

// Any local program can answer on the driver's port: what it sends is read within bounds of size, depth and time.
TEST(Probe, HostileAnswersAreBounded) {
    constexpr std::size_t ten_mb = 10 * 1024 * 1024;
    constexpr std::size_t limit = 64 * 1024;
    const auto nested = [](std::size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    // {"version":"<v…>"} of exactly `size` bytes.
    const auto version_body = [](std::size_t size) {
        const std::string frame = R"({"version":""})";
        return R"({"version":")" + std::string(size - frame.size(), 'v') + R"("})";
    };
    // Drops the 12-byte prefix {"version":" and keeps the limit − 14 = 65522 'v's that the probe
    // must report for the 64 KiB body.
    const std::string long_version = version_body(limit).substr(12, limit - 14);

    TempDir files;
    // Large bodies go through a file named in STANDIN_HEALTH_BODY_FILE rather than through the
    // environment; files must outlive the cases that name its paths.
    const auto body_file = [&files](const std::string& name, const std::string& body) {
        const auto path = files.path() / name;
        write_file(path, body);
        return StandinOptions{{"STANDIN_HEALTH_BODY_FILE", path.string()}};
    };
    enum Check { Asked, NotAsked };
    struct Case {
        const char* what;
        StandinOptions options;
        DriverStatus expected;
        Check check;
    };
    // Exactly 64 KiB is read, and one byte more refuses the whole answer. Sixteen levels (the
    // object plus 15 arrays) parse; seventeen count as not JSON. On /check, too deep or too long
    // only makes the last field false.
    const std::vector<Case> cases = {
        {"10 MB of nested arrays", body_file("nested", nested(ten_mb / 2, "")), not_running, NotAsked},
        {"10 MB version string", body_file("version", version_body(ten_mb)), not_running, NotAsked},
        {"body of 64 KiB", body_file("at-limit", version_body(limit)), {true, long_version, false, true}, Asked},
        {"body of 64 KiB and one byte", body_file("past-limit", version_body(limit + 1)), not_running, NotAsked},
        {"16 levels of nesting",
         {{"STANDIN_HEALTH_BODY", R"({"version":"1","deep":)" + nested(15, "") + "}"}},
         {true, "1", false, true},
         Asked},
        {"17 levels of nesting: not JSON",
         {{"STANDIN_HEALTH_BODY", R"({"version":"1","deep":)" + nested(16, "") + "}"}},
         {true, "", false, false},
         NotAsked},
        {"check nested too deep",
         {{"STANDIN_CHECK_BODY", R"({"status":"Ready","deep":)" + nested(16, "") + "}"}},
         {true, "1.4.2", false, false},
         Asked},
        {"check body past 64 KiB",
         {{"STANDIN_CHECK_BODY", R"({"status":"Ready","pad":")" + std::string(limit, 'x') + R"("})"}},
         {true, "1.4.2", false, false},
         Asked},
        // Every byte comes well within the time limit of one wait, the whole answer long after 800 ms.
        {"answer trickling in past the time limit", {{"STANDIN_DRIP_MS", "100"}}, not_running, NotAsked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandinDriver driver(c.options);
        EXPECT_EQ(probe_driver("127.0.0.1", driver.port()), c.expected);
        EXPECT_EQ(count_requests(driver.output(), "GET /health"), 1u) << driver.output();
        EXPECT_EQ(count_requests(driver.output(), "GET /check"), c.check == Asked ? 1u : 0u) << driver.output();
    }
}

// Who listens on the driver's port: a real process of the user's, found from the listening socket's inode, whether
// the hint names it, names another process, or is absent; nobody on a closed port.
TEST(PortListener, TheProcessHoldingTheListeningSocketIsFound) {
    StandinDriver driver;
    // No hint, the driver's pid, this test's own pid and pid 1: in all four the listening socket,
    // not the hint, decides the pid found.
    for (const pid_t hint : {pid_t(-1), pid_t(driver.pid()), ::getpid(), pid_t(1)}) {
        SCOPED_TRACE(hint);
        const PortListener found = find_port_listener(driver.port(), hint);
        EXPECT_EQ(found.kind, PortListener::OwnProcess);
        EXPECT_EQ(found.pid, driver.pid());
    }
    EXPECT_EQ(find_port_listener(closed_port()).kind, PortListener::Unknown);
}
