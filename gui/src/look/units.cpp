#include "look/units.hpp"

// The scale lives in the context's IO user data: one value per context, read by every drawing routine.
void use_pixels_per_point(const float& pixels_per_point) {
    ImGui::GetIO().UserData = const_cast<float*>(&pixels_per_point);
}

float pixels_per_point() {
    if (ImGui::GetCurrentContext() == nullptr)
        return 1.f;
    const auto* scale = static_cast<const float*>(ImGui::GetIO().UserData);
    return scale ? *scale : 1.f;
}
