/*
 * Makes the window loop's pacing decisions from three fields: a count of frames still wanted, the
 * fingerprint of the frame on screen, and a pending-rescale flag. The notifiers raise the count
 * with max, so repeated events never stack. lay_out spends one wanted frame, present compares
 * fingerprints, and frame_done restarts the periodic clock. draw_fingerprint supplies the value
 * that present compares.
 */
#include "shell/frame_pacer.hpp"

#include "platform/fnv1a.hpp"

#include <algorithm>
#include <imgui.h>

namespace shell {

FramePacer::Time FramePacer::wait(Time now, Time next_frame_within, bool input_queued,
                                  std::optional<Time> text_cursor_change) {
    // Queued input needs at least one frame so the queue drains; a zero wait makes the loop poll
    // instead of sleep.
    if (input_queued)
        frames_wanted_ = std::max(frames_wanted_, 1);
    if (frames_wanted_ > 0)
        return Time(0);
    // Time left until the periodic frame, floored at zero: last_frame_ 1000, within 500, now 1200
    // gives 300 ms; past due gives 0.
    Time wait = std::max(Time(0), last_frame_ + next_frame_within - now);
    // The caret's blink can only shorten the sleep, never lengthen it.
    if (text_cursor_change)
        wait = std::min(wait, *text_cursor_change);
    return wait;
}

void FramePacer::input_arrived() {
    // max rather than adding: a burst of events still owes three frames, not three for each event.
    frames_wanted_ = std::max(frames_wanted_, 3);
}

void FramePacer::window_changed() {
    presented_ = 0;
}

void FramePacer::status_changed() {
    frames_wanted_ = std::max(frames_wanted_, 1);
}

void FramePacer::accessibility_request() {
    frames_wanted_ = std::max(frames_wanted_, 3);
}

void FramePacer::atlas_ready() {
    frames_wanted_ = std::max(frames_wanted_, 1);
}

void FramePacer::rescaled() {
    rescaled_ = true;
}

bool FramePacer::lay_out(Time now, Time next_frame_within, bool text_input) {
    // Due once the interval since frame_done has passed: with last 1000 and within 500, from 1500
    // on.
    const bool due = now >= last_frame_ + next_frame_within;
    if (frames_wanted_ == 0 && !due && !text_input)
        return false;
    // A due or text-input frame with none wanted spends nothing.
    if (frames_wanted_ > 0)
        --frames_wanted_;
    return true;
}

bool FramePacer::present(std::uint64_t drawn, bool catching_up) {
    // A rescaled frame is never shown: one more frame is wanted, and present's reference is reset
    // for it.
    if (rescaled_) {
        rescaled_ = false;
        frames_wanted_ = std::max(frames_wanted_, 1);
        presented_ = 0;
        return false;
    }
    // presented_ keeps the fingerprint of what is really on screen, so a skipped catching-up frame
    // never becomes the reference.
    if (drawn == presented_ || catching_up)
        return false;
    presented_ = drawn;
    return true;
}

void FramePacer::frame_done(Time now) {
    last_frame_ = now;
}

// Display size is hashed first, so a resize with identical geometry still changes the value;
// commands add only their clip, texture, count and offset fields, not the whole struct.
std::uint64_t draw_fingerprint(const ImDrawData& data) {
    Fnv1a hash;
    hash.add(&data.DisplaySize, sizeof data.DisplaySize);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        hash.add(list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.size_in_bytes()));
        hash.add(list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            hash.add(&cmd.ClipRect, sizeof cmd.ClipRect);
            hash.add(&cmd.TextureId, sizeof cmd.TextureId);
            hash.add(&cmd.ElemCount, sizeof cmd.ElemCount);
            hash.add(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            hash.add(&cmd.VtxOffset, sizeof cmd.VtxOffset);
        }
    }
    return hash.value();
}

} // namespace shell
