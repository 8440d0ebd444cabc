#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

struct ImDrawData;

namespace shell {

// When the window lays out a frame and when it rasterises and presents it, so that an idle panel costs nearly
// nothing. A frame is laid out on input (and two more after it, so hover and press settle), on a status result
// that changes what the window shows, on an assistive tool's request, when a new font atlas waits, while input waits
// to be handed to ImGui, while a text field has the keyboard, and at the latest `next_frame_within` after the last
// frame. A frame is presented only when it draws something else than the frame on screen, not while queued input is
// still being handed over, and not when it took a new scale (the next one is). The loop asks and reports; the pacer
// makes no call of its own.
class FramePacer {
public:
    using Time = std::chrono::milliseconds; // on the loop's monotonic clock

    // How long the loop may sleep waiting for events; zero: a frame is wanted now. `input_queued`: ImGui's input
    // queue still holds events or the input feed holds some back (frames go on, one key or click each, until all
    // are taken). `text_cursor_change`: while a text field has the keyboard, the time until its cursor turns on
    // or off.
    Time wait(Time now, Time next_frame_within, bool input_queued, std::optional<Time> text_cursor_change);

    // What the loop received while it waited.
    void input_arrived();         // input, or any window event: three frames
    void window_changed();        // exposed, resized, shown: what was on screen may be gone, the next frame is shown
    void status_changed();        // a status result that changes what the window shows: one frame
    void accessibility_request(); // a request, then its outcome in the tree: three frames
    void atlas_ready();           // a glyph search has ended: a frame takes its atlas and is shown
    // Called while a frame is laid out, before present(): that frame took a new scale. ImGui sizes its windows and
    // scroll bars from the previous frame's content, laid out at the old scale: this frame is not shown, and the
    // next one is laid out and shown at once.
    void rescaled();

    // Whether to lay out a frame now: one is wanted, the periodic frame is due, or a text field has the keyboard.
    bool lay_out(Time now, Time next_frame_within, bool text_input);
    // Whether to rasterise and present the frame just laid out, whose draw data has the fingerprint `drawn`.
    // `catching_up`: queued input is still being handed over, so a later frame will change again.
    bool present(std::uint64_t drawn, bool catching_up);
    // The frame ended at `now`: the periodic frame is counted from here.
    void frame_done(Time now);

private:
    int frames_wanted_ = 2;       // the first frame lays out, the second shows it settled
    std::uint64_t presented_ = 0; // fingerprint of the frame on screen; 0: the window needs drawing anew
    bool rescaled_ = false;       // the frame being laid out took a new scale
    Time last_frame_{0};
};

// A fingerprint of what a frame draws (display size, vertices, indices and draw commands): two frames with the
// same one put the same pixels on screen.
std::uint64_t draw_fingerprint(const ImDrawData& data);

} // namespace shell
