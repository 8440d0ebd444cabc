#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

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
// the original map has). It is written over the original map, or over the glyph names or the naming table
// when one of them is larger, within the data as it is; the glyphs are untouched. Fails, changing nothing,
// when no such table has room for it.
std::expected<void, std::string> replace_char_map(std::span<char> font, std::span<const CharMapping> mappings);
