#pragma once

#include "platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

struct ImFontAtlas;

// The start-up atlas kept between runs: its pixels (one byte per texel), every font's metrics and glyphs, and what
// they were built from. A later start at the same scale takes them back in a fraction of the build's time, without
// fontconfig and without reading the font files.
//
// The file holds a key: this program's own executable (its device, inode, size and modification time: a new build or
// a new package makes a new key), Dear ImGui's version, the glyph tables the atlas serves, the number of pixels per
// point, and each font file the atlas was built from (path, device, inode, size, modification time). A file whose key
// differs, that is cut short, longer than it says, or whose checksum does not match is not used: the atlas is built
// again and the file replaced. Glyphs added at run time (the glyph supply) are never in it.

// Where the atlas is kept: $XDG_CACHE_HOME/vexora-panel/atlas when that variable is an absolute path, else
// .cache/vexora-panel/atlas in the user's home; nothing when there is no home.
std::optional<std::filesystem::path> atlas_cache_path();

// A cache file read and found to match the program and the font files as they are now; the scale is checked when
// it is loaded.
struct CachedAtlas {
    MappedFile file; // mapped: its pages are read as they are copied out, never copied whole
    float scale = 0;
    std::size_t atlas_offset = 0; // where the atlas's own part starts
};

// The cache file at `path` when its key matches this program, the glyph tables (`tables`, their fingerprint) and the
// font files it names as they are now, and it is whole; else nothing (a missing, short, damaged or stale file alike).
std::optional<CachedAtlas> read_atlas_cache(const std::filesystem::path& path, std::uint64_t tables);

// Fills `atlas` (empty, or cleared first) from the cache when it was built at `scale` pixels per point: its fonts and
// glyphs as they were saved, the lookup tables built again, and its pixels as RGBA32 (the form the renderer takes
// them in: the atlas then has no one-byte copy, GetTexDataAsAlpha8 must not be asked). False, with the atlas cleared,
// when the scale differs or the content does not hold together.
bool load_cached_atlas(ImFontAtlas& atlas, const CachedAtlas& cached, float scale);

// The cache file's bytes for an atlas build_atlas has just built (its pixels still in memory) at `scale` from these
// font files.
std::string atlas_cache_bytes(const ImFontAtlas& atlas, float scale, std::span<const std::string> font_files,
                              std::uint64_t tables);

// Writes the bytes to `path` (its folder created owner-only when missing), through a temporary file renamed over the
// old one; the leftovers of a writer that was killed are removed first. The error says why nothing was written.
std::optional<std::string> write_atlas_cache(const std::filesystem::path& path, const std::string& bytes);
