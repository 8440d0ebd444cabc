// The input feed between SDL's events and ImGui's queue, with ImGui's real SDL back-end: which events reach ImGui
// at once, which wait, and which keys ImGui then sees pressed with which modifiers.
#include "imgui_door/imgui_door.hpp"
#include "shell/input_feed.hpp"
#include "ui_harness.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_sdl2.h>
#include <vector>

using namespace shell;

namespace {

SDL_Event key_event(Uint32 type, SDL_Keycode key, Uint16 modifiers) {
    SDL_Event event{};
    event.type = type;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = key;
    event.key.keysym.mod = modifiers;
    return event;
}
// `modifiers`: the state SDL reports with the event, after it (a modifier's own press includes it).
SDL_Event down(SDL_Keycode key, Uint16 modifiers = KMOD_NONE) {
    return key_event(SDL_KEYDOWN, key, modifiers);
}
SDL_Event up(SDL_Keycode key, Uint16 modifiers = KMOD_NONE) {
    return key_event(SDL_KEYUP, key, modifiers);
}

TEST(InputFeed, HoldsBackOnlyAModifierChangeBehindAnotherQueuedKey) {
    constexpr Uint16 ctrl = KMOD_LCTRL, ctrl_shift = KMOD_LCTRL | KMOD_LSHIFT;
    const struct {
        const char* name;
        std::vector<SDL_Event> events; // all waiting at once, as on a busy machine
        size_t held;                   // events the feed holds back once all are pushed
        std::vector<ImGuiKeyChord> pressed;
    } cases[] = {
        {"plain typing: nothing waits",
         {down(SDLK_a), up(SDLK_a), down(SDLK_b), up(SDLK_b)},
         0,
         {ImGuiKey_A, ImGuiKey_B}},
        {"Ctrl+A: Ctrl's release waits until A is taken",
         {down(SDLK_LCTRL, ctrl), down(SDLK_a, ctrl), up(SDLK_a, ctrl), up(SDLK_LCTRL)},
         1,
         {ImGuiMod_Ctrl | ImGuiKey_A}},
        {"Ctrl then Shift: only modifiers are queued, Shift goes at once",
         {down(SDLK_LCTRL, ctrl), down(SDLK_LSHIFT, ctrl_shift)},
         0,
         {}},
        {"Ctrl+Shift+A: the releases of Shift and Ctrl wait",
         {down(SDLK_LCTRL, ctrl), down(SDLK_LSHIFT, ctrl_shift), down(SDLK_a, ctrl_shift), up(SDLK_a, ctrl_shift),
          up(SDLK_LSHIFT, ctrl), up(SDLK_LCTRL)},
         2,
         {ImGuiMod_Ctrl | ImGuiMod_Shift | ImGuiKey_A}},
        {"A then Ctrl+B: Ctrl waits until A is taken, and B behind it",
         {down(SDLK_a), up(SDLK_a), down(SDLK_LCTRL, ctrl), down(SDLK_b, ctrl), up(SDLK_b, ctrl), up(SDLK_LCTRL)},
         4,
         {ImGuiKey_A, ImGuiMod_Ctrl | ImGuiKey_B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness ui;
        ImGuiContext* context = ui.context();
        ImGuiIO& io = ImGui::GetIO();
        size_t handed_over = 0;
        InputFeed feed([&handed_over](const SDL_Event& event) {
            ++handed_over;
            ImGui_ImplSDL2_ProcessEvent(&event);
        });
        for (const SDL_Event& event : c.events)
            feed.push(context, event);
        EXPECT_EQ(c.events.size() - handed_over, c.held);
        EXPECT_EQ(feed.holding(), c.held > 0);

        std::vector<ImGuiKeyChord> pressed;
        for (int frame = 0; frame < 20 && (feed.holding() || imgui_door::queued_input_events(*context) != 0); ++frame) {
            feed.feed(context);
            ImGui::NewFrame();
            for (ImGuiKey key : {ImGuiKey_A, ImGuiKey_B})
                if (ImGui::IsKeyPressed(key, false))
                    pressed.push_back(io.KeyMods | key);
            ImGui::EndFrame();
        }
        EXPECT_FALSE(feed.holding());
        EXPECT_EQ(imgui_door::queued_input_events(*context), 0u);
        EXPECT_EQ(pressed, c.pressed);
    }
}

} // namespace
