// The accessibility watch against a stand-in of the desktop's accessibility bus launcher (org.a11y.Status) on a
// private session bus: what the bus says, and when it changes, is what the panel follows.

#include "a11y/accessibility.hpp"
#include "private_bus.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <systemd/sd-bus.h>

namespace fs = std::filesystem;

namespace {

// The stand-in launcher on the current session bus, IsEnabled as `enabled` at the start.
class StandinStatus {
public:
    explicit StandinStatus(bool enabled) {
        const fs::path ready = dir_.path() / "ready";
        child_.emplace(
            STANDIN_A11Y_STATUS_PATH, std::vector<std::string>{}, dir_.path() / "output",
            std::vector<std::pair<std::string, std::string>>{{"STANDIN_A11Y_ENABLED", enabled ? "true" : "false"},
                                                             {"STANDIN_A11Y_READY_FILE", ready.string()}});
        if (!wait_until([&] { return fs::exists(ready); }))
            throw std::runtime_error("the stand-in accessibility launcher did not take its name");
    }

private:
    TempDir dir_;
    std::optional<Child> child_;
};

// Sets one of org.a11y.Status's booleans, as a desktop does when an assistive technology starts or ends.
void set_status(const std::string& address, const char* property, bool value) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int set = sd_bus_set_property(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", property, &error, "b",
                                        static_cast<int>(value));
    EXPECT_GE(set, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

} // namespace

// The launcher comes after the panel (a desktop starting its accessibility bus late), then each of the two
// booleans turns the wish on and off.
TEST(AccessibilityStatus, FollowsTheLauncherAndBothFlags) {
    ScopedEnv no_bridge("NO_AT_BRIDGE", std::nullopt);
    PrivateBus bus;
    // The watch's thread outlives the test: the count it bumps is shared with it.
    const auto wake_count = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& wakes = *wake_count;
    a11y::Accessibility accessibility([wake_count] { ++*wake_count; });
    accessibility.start_watching();
    EXPECT_FALSE(accessibility.technology_wanted());

    StandinStatus launcher(true);
    ASSERT_TRUE(wait_until([&] { return accessibility.technology_wanted(); })) << "the launcher's arrival is seen";
    EXPECT_GE(wakes.load(), 1) << "a change asks the window for a frame";

    struct Step {
        const char* property;
        bool value;
        bool wanted;
    };
    const Step steps[] = {
        {"IsEnabled", false, false},
        {"ScreenReaderEnabled", true, true},
        {"ScreenReaderEnabled", false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.property) + (step.value ? " true" : " false"));
        const int wakes_before = wakes.load();
        set_status(bus.address(), step.property, step.value);
        EXPECT_TRUE(wait_until([&] { return accessibility.technology_wanted() == step.wanted; }));
        EXPECT_TRUE(wait_until([&] { return wakes.load() > wakes_before; })) << "a change asks the window for a frame";
    }
}
