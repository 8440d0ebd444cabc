// The frame pacer's decisions: how long the event loop sleeps, which frames it lays out and which it presents.
#include "shell/frame_pacer.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <gtest/gtest.h>
#include <optional>

using namespace shell;

using namespace std::chrono_literals;
using Time = FramePacer::Time;

namespace {

constexpr std::uint64_t kSettled = 0xA11, kChanged = 0xB22; // fingerprints of what a frame draws

enum class Arrival { Nothing, Input, WindowEvent, StatusResult, AccessibilityRequest, AtlasReady };

struct Situation {
    Arrival arrival = Arrival::Nothing; // what wakes the loop
    int queued_frames = 0;              // frames until ImGui's queue and the input feed are empty
    bool text_input = false;            // a text field has the keyboard (its cursor turns on or off in 400 ms)
    std::uint64_t drawn = kSettled;     // what each frame draws once no input is queued
    Time next_frame_within = 3000ms;
    bool rescaled = false; // the first frame laid out takes a new scale (and draws anew)
};

struct Outcome {
    int laid_out = 0;
    int presented = 0;
    Time then_sleeps{0};
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{laid out " << o.laid_out << ", presented " << o.presented << ", then sleeps "
               << o.then_sleeps.count() << " ms}";
}

// The window's loop at one moment (its frames take no time): it asks how long to sleep, wakes with what arrived,
// lays frames out and presents them as the pacer says, until the pacer lets it sleep again.
Outcome run_loop(FramePacer& pacer, Time now, const Situation& s) {
    Outcome outcome;
    int queued = s.queued_frames;
    const auto sleep = [&] {
        return pacer.wait(now, s.next_frame_within, queued > 0,
                          s.text_input ? std::optional<Time>(400ms) : std::nullopt);
    };
    (void)sleep(); // the loop slept until `now`, then:
    switch (s.arrival) {
    case Arrival::Nothing:
        break;
    case Arrival::Input:
        pacer.input_arrived();
        break;
    case Arrival::WindowEvent:
        pacer.input_arrived();
        pacer.window_changed();
        break;
    case Arrival::StatusResult:
        pacer.status_changed();
        break;
    case Arrival::AccessibilityRequest:
        pacer.accessibility_request();
        break;
    case Arrival::AtlasReady:
        pacer.atlas_ready();
        break;
    }
    while (pacer.lay_out(now, s.next_frame_within, s.text_input)) {
        if (++outcome.laid_out > 20)
            break; // the pacer never lets the loop sleep
        if (queued > 0)
            --queued; // each frame takes one queued key or click, and shows it: what it draws changes
        if (s.rescaled && outcome.laid_out == 1)
            pacer.rescaled();
        if (pacer.present(s.drawn + static_cast<std::uint64_t>(queued), queued > 0))
            ++outcome.presented;
        pacer.frame_done(now);
        if (sleep() > 0ms)
            break;
    }
    outcome.then_sleeps = sleep();
    return outcome;
}

TEST(FramePacer, DecidesWhenToSleepLayOutAndPresent) {
    const struct {
        const char* name;
        bool fresh; // a window just opened, else one that showed kSettled at 0 ms and went idle
        Time now;
        Situation situation;
        Outcome expected;
    } cases[] = {
        {"a new window: the first frame lays out and is shown, the second settles it", true, 0ms, {}, {2, 1, 3000ms}},
        {"idle: the loop sleeps until the periodic frame", false, 1000ms, {}, {0, 0, 2000ms}},
        {"the periodic frame, drawing the same: laid out, not presented", false, 3000ms, {}, {1, 0, 3000ms}},
        {"the periodic frame, drawing something new", false, 3500ms, {.drawn = kChanged}, {1, 1, 3000ms}},
        {"a shorter period", false, 500ms, {.next_frame_within = 1000ms}, {0, 0, 500ms}},
        {"input: three frames, the changed one shown once",
         false,
         1000ms,
         {.arrival = Arrival::Input, .drawn = kChanged},
         {3, 1, 3000ms}},
        {"input that changes nothing: laid out, never presented",
         false,
         1000ms,
         {.arrival = Arrival::Input},
         {3, 0, 3000ms}},
        {"a window event: what was on screen may be gone, so the same frame is shown again",
         false,
         1000ms,
         {.arrival = Arrival::WindowEvent},
         {3, 1, 3000ms}},
        {"queued input outlasting the three frames: a frame per queued event, shown when all are taken",
         false,
         1000ms,
         {.arrival = Arrival::Input, .queued_frames = 5, .drawn = kChanged},
         {5, 1, 3000ms}},
        {"input still queued with nothing new arriving: frames go on until it is taken",
         false,
         1000ms,
         {.queued_frames = 2, .drawn = kChanged},
         {2, 1, 3000ms}},
        {"a status result that changes the window: one frame",
         false,
         1000ms,
         {.arrival = Arrival::StatusResult, .drawn = kChanged},
         {1, 1, 3000ms}},
        {"an assistive tool's request: three frames",
         false,
         1000ms,
         {.arrival = Arrival::AccessibilityRequest},
         {3, 0, 3000ms}},
        {"a glyph search has ended: a frame takes its atlas",
         false,
         1000ms,
         {.arrival = Arrival::AtlasReady, .drawn = kChanged},
         {1, 1, 3000ms}},
        {"an atlas at a new scale: the frame that takes it is not shown, the next one is, at once",
         false,
         1000ms,
         {.arrival = Arrival::AtlasReady, .drawn = kChanged, .rescaled = true},
         {2, 1, 3000ms}},
        {"a new scale taken by the periodic frame: the frame after it is shown",
         false,
         3000ms,
         {.drawn = kChanged, .rescaled = true},
         {2, 1, 3000ms}},
        {"a text field with the keyboard: a frame at each wake, the next wake when its cursor blinks",
         false,
         1000ms,
         {.text_input = true},
         {1, 0, 400ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramePacer pacer;
        if (!c.fresh) {
            ASSERT_EQ(run_loop(pacer, 0ms, {}), (Outcome{2, 1, 3000ms}));
        }
        EXPECT_EQ(run_loop(pacer, c.now, c.situation), c.expected);
    }
}

TEST(FramePacer, FingerprintChangesWithWhatTheFrameDraws) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    ui.frame(test.panel);
    ui.frame(test.panel);
    const std::uint64_t settled = draw_fingerprint(*ImGui::GetDrawData());
    ui.frame(test.panel);
    EXPECT_EQ(draw_fingerprint(*ImGui::GetDrawData()), settled) << "the same frame drawn again";

    test.panel.report("Configuration enregistrée", false);
    ui.frame(test.panel);
    ui.frame(test.panel);
    EXPECT_NE(draw_fingerprint(*ImGui::GetDrawData()), settled) << "a message in the message bar";

    test.panel.message.reset();
    ui.frame(test.panel);
    ui.frame(test.panel);
    EXPECT_EQ(draw_fingerprint(*ImGui::GetDrawData()), settled) << "the message dismissed";

    ImGui::GetIO().DisplaySize = ImVec2(900, 640);
    ui.frame(test.panel);
    ui.frame(test.panel);
    EXPECT_NE(draw_fingerprint(*ImGui::GetDrawData()), settled) << "a wider window";
}

} // namespace
