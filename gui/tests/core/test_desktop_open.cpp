// Opening driver.log or the configuration folder in the desktop's application: xdg-open runs on its own and the
// window never waits for it; when it fails (no application for the file, the application failed, xdg-open missing)
// the failure comes back with the path and the reason, as a request the window takes when it is woken.

#include "platform/desktop_bus.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace fs = std::filesystem;

TEST(DesktopOpen, AnOpenerThatFailsIsReportedWithThePathAndTheReason) {
    const struct Case {
        const char* name;
        std::optional<int> exit_code; // the stand-in xdg-open's; none: no xdg-open on PATH
        std::string reason;
    } cases[] = {
        {"no application for the file", 3,
         "aucune application du bureau ne sait l'ouvrir (outil requis introuvable) (xdg-open, code 3)"},
        {"the application failed", 4, "l'application du bureau n'a pas pu l'ouvrir (xdg-open, code 4)"},
        {"xdg-open missing", std::nullopt, "xdg-open ne peut pas être lancé : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir bin;
        const fs::path opened_mark = bin.path() / "opened";
        if (c.exit_code)
            write_script(bin.path() / "xdg-open",
                         "echo \"$1\" > '" + opened_mark.string() + "'\nexit " + std::to_string(*c.exit_code) + "\n");
        ScopedEnv path("PATH", bin.path().string());
        const fs::path log = bin.path() / "driver.log";
        write_file(log, "ligne\n");

        // Without a session bus, as the window's link to the desktop then works: the opener's outcome comes back
        // through the same queue, and `wake` says when.
        std::atomic<int> wakes = 0;
        DesktopBus desktop(BusPtr{}, [&] { ++wakes; });
        desktop.open(log);
        if (c.exit_code) {
            EXPECT_TRUE(wait_until([&] { return fs::exists(opened_mark) && !read_file(opened_mark).empty(); }));
            EXPECT_EQ(read_file(opened_mark), log.string() + "\n") << "the path is xdg-open's one argument";
        }
        std::vector<DesktopRequest> requests;
        ASSERT_TRUE(wait_until([&] {
            if (wakes.load() == 0)
                return false;
            for (DesktopRequest& request : desktop.take_requests())
                requests.push_back(std::move(request));
            return !requests.empty();
        }));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].kind, DesktopRequest::OpenFailed);
        const std::string said = open_failure_text(requests[0].open_failure);
        EXPECT_TRUE(said.starts_with(log.string() + " : " + c.reason)) << said;
    }
}
