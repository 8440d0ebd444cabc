#pragma once

#include <expected>
#include <imgui.h>
#include <string>

// Every text size the pages use, in points.
inline constexpr float kTextSizes[] = {10.5f, 11.f, 11.5f, 12.f, 12.5f, 13.f, 14.f, 15.f, 17.f, 18.f};
inline constexpr float kDefaultTextSize = 12.5f;

// Builds one atlas holding every text size: DejaVu Sans for text and most symbols, Symbola merged in for
// the emoji, both found through fontconfig. Also adds the masked-field font (every character a bullet).
// `scale` is the number of pixels per point: glyphs are rasterised that much larger and laid out in points.
std::expected<void, std::string> load_fonts(ImFontAtlas& atlas, float scale = 1.f);

// The atlas font of that size (the nearest one when the size is not in the atlas).
ImFont* font_of_size(float size);

// The font masked text fields use: the default size, its '*' drawn as a bullet.
ImFont* masked_font();
