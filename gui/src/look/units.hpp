#pragma once

#include <imgui.h>

// The look's sizes are written in points; the layout runs in the window's pixels, so that glyphs rasterised at
// their size in pixels are placed on whole pixels, not on whole points. The window keeps how many pixels make a
// point and names it for its ImGui context; a context without it (the pages drawn headless) has a pixel per point.

// Names `pixels_per_point` (which must outlive the context) as the current context's scale.
void use_pixels_per_point(const float& pixels_per_point);

// The current context's pixels per point.
float pixels_per_point();

// A length in points as pixels.
inline float px(float points) {
    return points * pixels_per_point();
}
inline ImVec2 px(ImVec2 points) {
    const float scale = pixels_per_point();
    return ImVec2(points.x * scale, points.y * scale);
}
