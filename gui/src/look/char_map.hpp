#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// The character map of a TrueType font file: which glyph draws a code point.

// The glyph the font's character map gives the code point; 0 (the font's "missing" glyph) when it has none or
// the data is not a font it can read.
std::uint32_t glyph_index(std::span<const char> font, char32_t code_point);

// A code point the font is to serve, drawn with the glyph the original map gives `source`.
struct CharMapping {
    char32_t served;
    char32_t source;
};

// Gives the font in `font` a character map of its own holding exactly these mappings (those whose source
// the original map has), appended to the data in place of the original map. The glyphs are untouched.
std::expected<void, std::string> replace_char_map(std::vector<char>& font, std::span<const CharMapping> mappings);
