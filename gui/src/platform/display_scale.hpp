#pragma once

#include <optional>
#include <string_view>

// The factor between the panel's logical points and the screen's pixels, chosen as a GTK program on the same
// desktop would: GDK_SCALE when it holds a usable whole number, else the Wayland output scale, else X11's
// Xft.dpi / 96. Anything missing, unreadable or out of range falls through to the next source, and in the end
// to 1. The result is always within [kMinScale, kMaxScale], in quarter steps.
inline constexpr float kMinScale = 1.f;
inline constexpr float kMaxScale = 4.f;

struct ScaleSources {
    std::optional<std::string_view> gdk_scale;   // the GDK_SCALE variable, when set
    std::optional<float> wayland_output_scale;   // pixels per window unit of a Wayland window
    std::optional<std::string_view> x_resources; // the root window's RESOURCE_MANAGER text, when on X11
};

float display_scale(const ScaleSources& sources);

// The Xft.dpi value of an X resource database text ("Xft.dpi:\t192"), when present and a positive number.
std::optional<float> xft_dpi(std::string_view resources);
