// The status probe against the real stand-in driver on 127.0.0.1.

#include "driver/driver_status.hpp"
#include "driver/http_library.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

namespace {

const DriverStatus not_running{};

} // namespace

TEST(Probe, ReadsWhatTheDriverAnswers) {
    enum Check { Asked, NotAsked };
    struct Case {
        const char* what;
        StandinOptions options;
        DriverStatus expected;
        Check check;
    };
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandinDriver driver(c.options);
        EXPECT_EQ(probe_driver("127.0.0.1", driver.port()), c.expected);
        // The stand-in logs each request as it arrives, before answering it.
        EXPECT_EQ(count_requests(driver.output(), "GET /health"), 1u) << driver.output();
        EXPECT_EQ(count_requests(driver.output(), "GET /check"), c.check == Asked ? 1u : 0u) << driver.output();
    }
}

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

TEST(Probe, ProxyVariablesDoNotDivertIt) {
    StandinDriver driver;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    ScopedEnv http("http_proxy", proxy), http_upper("HTTP_PROXY", proxy), all("all_proxy", proxy),
        all_upper("ALL_PROXY", proxy), no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
    EXPECT_EQ(probe_driver("127.0.0.1", driver.port()), (DriverStatus{true, "1.4.2", false, true}));
}

TEST(Probe, WithoutLibcurlTheDriverCountsAsNotRunning) {
    StandinDriver driver;
    // The same driver through libcurl opened by name answers...
    const HttpLibrary curl = HttpLibrary::open("libcurl.so.4");
    ASSERT_TRUE(curl.loaded());
    EXPECT_EQ(probe_driver("127.0.0.1", driver.port(), curl), (DriverStatus{true, "1.4.2", false, true}));
    // ...while a library that cannot be opened, or one without curl's functions, gives the default and sends nothing.
    for (const char* name : {"libcurl-absent.so.4", "libm.so.6"}) {
        SCOPED_TRACE(name);
        const HttpLibrary missing = HttpLibrary::open(name);
        EXPECT_FALSE(missing.loaded());
        EXPECT_EQ(probe_driver("127.0.0.1", driver.port(), missing), not_running);
    }
    EXPECT_EQ(count_requests(driver.output(), "GET /health"), 1u) << driver.output();
}
