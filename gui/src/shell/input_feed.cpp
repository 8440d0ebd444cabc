/*
 * Keeps events in arrival order in a deque and passes them from the front to hand_over_. A key
 * event that changes modifiers stops the drain while ImGui still queues another key.
 */
#include "shell/input_feed.hpp"

#include "imgui_door/imgui_door.hpp"

#include <imgui.h>

namespace shell {

namespace {

constexpr Uint16 kModifierMask = KMOD_CTRL | KMOD_SHIFT | KMOD_ALT | KMOD_GUI;

bool is_key_event(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN || event.type == SDL_KEYUP;
}

} // namespace

void InputFeed::push(ImGuiContext* context, const SDL_Event& event) {
    // Always appended behind held events, so a new event never overtakes them.
    held_.push_back(event);
    feed(context);
}

void InputFeed::feed(ImGuiContext* context) {
    while (!held_.empty()) {
        const SDL_Event& event = held_.front();
        if (is_key_event(event)) {
            // Lock keys fall outside the mask, so toggling them never holds input back.
            const Uint16 modifiers = event.key.keysym.mod & kModifierMask;
            if (modifiers != modifiers_ && imgui_door::other_key_queued(*context))
                return;
            modifiers_ = modifiers;
        }
        hand_over_(event);
        held_.pop_front();
    }
}

} // namespace shell
