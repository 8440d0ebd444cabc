#include "shell/input_feed.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace {

constexpr Uint16 kModifierMask = KMOD_CTRL | KMOD_SHIFT | KMOD_ALT | KMOD_GUI;

bool is_key_event(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN || event.type == SDL_KEYUP;
}

// Ctrl, Shift, Alt or Super: one of the keys, or the modifier state (ImGuiMod_Ctrl...) queued beside each key event.
bool is_modifier(ImGuiKey key) {
    return (key >= ImGuiKey_LeftCtrl && key <= ImGuiKey_RightSuper) || (key & ImGuiMod_Mask_) != 0;
}

// A press or release of a key other than a modifier, still waiting in ImGui's queue.
bool other_key_queued(const ImGuiContext& context) {
    for (const ImGuiInputEvent& queued : context.InputEventsQueue)
        if (queued.Type == ImGuiInputEventType_Key && !is_modifier(queued.Key.Key))
            return true;
    return false;
}

} // namespace

void InputFeed::push(ImGuiContext* context, const SDL_Event& event) {
    held_.push_back(event);
    feed(context);
}

void InputFeed::feed(ImGuiContext* context) {
    while (!held_.empty()) {
        const SDL_Event& event = held_.front();
        if (is_key_event(event)) {
            const Uint16 modifiers = event.key.keysym.mod & kModifierMask;
            if (modifiers != modifiers_ && other_key_queued(*context))
                return;
            modifiers_ = modifiers;
        }
        hand_over_(event);
        held_.pop_front();
    }
}
