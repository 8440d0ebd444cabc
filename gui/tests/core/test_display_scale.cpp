// The display scale: GDK_SCALE, the Wayland output scale and Xft.dpi, with bad values falling through.
#include "platform/display_scale.hpp"

#include <gtest/gtest.h>

TEST(DisplayScale, SourcesInOrderAndBadValuesFallThrough) {
    const struct {
        std::optional<std::string_view> gdk_scale;
        std::optional<float> wayland;
        std::optional<std::string_view> resources;
        float expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 1.f},
        {std::nullopt, std::nullopt, "Xft.dpi:\t192\n", 2.f},
        {std::nullopt, std::nullopt, "Xft.antialias:\t1\nXft.dpi:    144\nXft.hinting: 1\n", 1.5f},
        {std::nullopt, std::nullopt, "Xft.dpi:\t96\n", 1.f},
        {std::nullopt, std::nullopt, "Xft.dpi:\t72\n", 1.f},      // below 1: the nearest sane value
        {std::nullopt, std::nullopt, "Xft.dpi:\tgarbage\n", 1.f}, // not a number
        {std::nullopt, std::nullopt, "Xft.dpi:\t9600\n", 1.f},    // absurd
        {std::nullopt, std::nullopt, "Xft.dpiX:\t192\n", 1.f},    // another resource
        {std::nullopt, 2.f, "Xft.dpi:\t96\n", 2.f},               // Wayland's output scale first
        {"2", std::nullopt, "Xft.dpi:\t96\n", 2.f},               // GDK_SCALE overrides both
        {"1", 2.f, std::nullopt, 1.f},
        {"0", std::nullopt, "Xft.dpi:\t192\n", 2.f}, // unusable GDK_SCALE: the next source
        {"-2", std::nullopt, std::nullopt, 1.f},
        {"100", std::nullopt, std::nullopt, 1.f},
        {"abc", std::nullopt, std::nullopt, 1.f},
        {"1.5", std::nullopt, std::nullopt, 1.f}, // GTK takes whole numbers only
        {"", std::nullopt, std::nullopt, 1.f},
        {std::nullopt, 0.f, std::nullopt, 1.f},
        {std::nullopt, -1.f, std::nullopt, 1.f},
    };
    for (const auto& c : cases) {
        const float scale =
            display_scale({.gdk_scale = c.gdk_scale, .wayland_output_scale = c.wayland, .x_resources = c.resources});
        EXPECT_EQ(scale, c.expected) << "GDK_SCALE=" << c.gdk_scale.value_or("(unset)")
                                     << " wayland=" << c.wayland.value_or(-99)
                                     << " resources=" << c.resources.value_or("(none)");
    }
}
