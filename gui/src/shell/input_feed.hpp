#pragma once

#include <SDL.h>

#include <deque>
#include <functional>
#include <utility>

struct ImGuiContext;

namespace shell {

// Hands the window's input events to ImGui in order, holding back what ImGui would take wrongly in one frame.
//
// ImGui takes queued input a few events per frame, and within one frame it would take a key press and a later
// release of Ctrl, Shift, Alt or Super together: on a busy machine, where several events wait at each frame,
// Ctrl+A typed quickly would then reach the focused field as a plain A. A change of modifiers therefore waits
// until no other key is left in ImGui's queue, and every event after it waits behind it.
class InputFeed {
public:
    // `hand_over` gives one event to ImGui (the SDL back-end, or the shell's own handling of the pointer).
    explicit InputFeed(std::function<void(const SDL_Event&)> hand_over) : hand_over_(std::move(hand_over)) {}

    // Takes an event for ImGui, handed over at once when nothing is held back and it can go now.
    void push(ImGuiContext* context, const SDL_Event& event);
    // Hands over the held events that can go now; called before each frame.
    void feed(ImGuiContext* context);
    // Whether events are still held back: frames go on until they are all handed over.
    bool holding() const { return !held_.empty(); }

private:
    std::function<void(const SDL_Event&)> hand_over_;
    std::deque<SDL_Event> held_;
    Uint16 modifiers_ = 0; // Ctrl, Shift, Alt and Super as last handed over
};

} // namespace shell
