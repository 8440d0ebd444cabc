#include "look/units.hpp"

#include "imgui_door/imgui_door.hpp"

#include <algorithm>
#include <vector>

// The scale of each context that was given one, until the context is destroyed: one value per context, read by
// every drawing routine.
namespace {
struct ContextScale {
    const ImGuiContext* context;
    const float* pixels_per_point;
};

std::vector<ContextScale>& scales() {
    static std::vector<ContextScale> entries;
    return entries;
}

void forget(ImGuiContext* context) {
    std::erase_if(scales(), [&](const ContextScale& entry) { return entry.context == context; });
}
} // namespace

void use_pixels_per_point(const float& pixels_per_point) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context)
        return;
    auto found = std::ranges::find(scales(), context, &ContextScale::context);
    if (found != scales().end()) {
        found->pixels_per_point = &pixels_per_point;
        return;
    }
    scales().push_back({context, &pixels_per_point});
    imgui_door::when_destroyed(context, forget);
}

float pixels_per_point() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context)
        return 1.f;
    for (const ContextScale& entry : scales())
        if (entry.context == context)
            return *entry.pixels_per_point;
    return 1.f;
}
