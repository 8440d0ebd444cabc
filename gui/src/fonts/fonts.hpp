#pragma once

#include "platform/files.hpp"

#include <expected>
#include <filesystem>
#include <future>
#include <imgui.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Every text size the pages use, in points.
inline constexpr float kTextSizes[] = {10.5f, 11.f, 11.5f, 12.f, 12.5f, 13.f, 14.f, 15.f, 17.f, 18.f};
inline constexpr float kDefaultTextSize = 12.5f;

// The two font files, found through fontconfig and mapped (only the pages the glyphs need are read): DejaVu
// Sans for text and most symbols, Symbola for the emoji. Their character maps are replaced by the atlas's own, in which
// every code point the atlas serves is at most U+2B21 (⬡): ImGui's glyph look-up tables, one entry per code point up to
// the highest one in each font, stay small. The emoji of the labels and U+FFFD are served from code points of the C1
// control range, which text never draws; atlas_text() turns the labels' emoji into them.
// Without DejaVu Sans, the sans-serif font fontconfig prefers (TrueType or OpenType) stands in, else ImGui's own
// ASCII font; without Symbola the emoji draw as U+FFFD. `missing` then says what is missing, for one warning line.
struct FontFiles {
    std::optional<MappedFile> text;
    std::optional<MappedFile> emoji;
    std::vector<std::string> paths; // the files above, as fontconfig named them
    std::string missing;
};
std::expected<FontFiles, std::string> read_font_files();

// Glyphs of another installed font file (a face of a collection) that every text size adds: the characters the
// two fonts above lack, each served as itself.
struct AddedGlyphs {
    std::string file;
    int face = 0;
    std::vector<ImWchar> code_points; // ascending
};

// Builds one atlas holding every text size from the files (and the added glyphs, read from their files only for
// the build), plus the masked-field font (the panel's own characters, its '*' a bullet). `scale` is the number of
// pixels per point: each font is that many times its size in points, in pixels, the layout's unit. Its texture is
// as tall as the glyphs need, or with added glyphs the next power of two. Needs no ImGui context.
std::expected<void, std::string> build_atlas(ImFontAtlas& atlas, FontFiles& files, float scale,
                                             std::span<const AddedGlyphs> added = {});

// Both steps at once.
std::expected<void, std::string> load_fonts(ImFontAtlas& atlas, float scale = 1.f);

// Builds an atlas on a thread of its own while the window opens. With a cache file (atlas_cache.hpp), the file is
// read at once and, when it was made by this program from the same font files at the scale given, the atlas is
// taken from it: neither fontconfig nor the font files are touched. Otherwise the font files are found and read at
// once, the glyphs rasterised as soon as the scale is given, and, when both fonts were found, the atlas is written
// to the cache file after wait() has it (on the same thread: the window never waits for the disk). Without a thread
// it builds in wait(). From its start, the process's large allocations are mapped on their own (glibc's mmap
// threshold set to 256 KB).
class AtlasBuilder {
public:
    explicit AtlasBuilder(ImFontAtlas& atlas, std::optional<std::filesystem::path> cache = std::nullopt);
    // Gives up a build still waiting for its scale, and joins the thread (after the cache file is written).
    ~AtlasBuilder();
    AtlasBuilder(const AtlasBuilder&) = delete;
    AtlasBuilder& operator=(const AtlasBuilder&) = delete;

    // The number of pixels per point, given once.
    void set_scale(float scale);
    // Waits for the atlas (built at the scale given); its outcome. What the installed fonts lack is printed as
    // one warning line on standard error.
    std::expected<void, std::string> wait();
    // After wait(): whether the atlas came from the cache file.
    bool from_cache() const { return from_cache_; }

private:
    // The atlas from the cache or from the font files (on the builder's thread, or in wait()); the cache file's
    // new bytes when one is to be written.
    std::string build(std::optional<float> scale_now);

    ImFontAtlas& atlas_;
    std::optional<std::filesystem::path> cache_;
    std::promise<float> scale_;
    std::future<float> scale_future_;
    bool scale_given_ = false;
    float scale_value_ = 1.f;
    std::expected<void, std::string> outcome_;
    std::string missing_;
    bool from_cache_ = false;
    std::promise<void> built_;
    std::future<void> built_future_;
    std::thread thread_;
    bool waited_ = false;
};

// A text as the atlas draws it: the labels' emoji turned into the atlas's code points for them, variation
// selectors (drawn as nothing) left out, C1 control characters drawn as U+FFFD as before. Gives `text` itself
// when nothing changes, as for most texts; else the new text, held in `storage`. Characters the atlas lacks are
// noted (note_missing_glyphs).
std::string_view atlas_text(std::string_view text, std::string& storage);
// The same for a widget's label (NUL-terminated, any "##" part kept).
const char* atlas_label(const char* label, std::string& storage);

// What is told of the characters a drawn text needs that its atlas lacks: the glyph supply serving the atlas.
class MissingGlyphs {
public:
    virtual void note(char32_t code_point) = 0;

protected:
    ~MissingGlyphs() = default;
};
// Names `notes` as what is told of the characters `atlas` lacks (null: nothing is told), until named again.
void tell_missing_glyphs(const ImFontAtlas& atlas, MissingGlyphs* notes);
// Tells of the characters of a text as ImGui draws it (after atlas_text, or a field's value, which ImGui draws
// itself) that the current context's atlas lacks, when something is told for that atlas. ASCII costs a byte test.
void note_missing_glyphs(std::string_view drawn);

// The atlas font of that size in points (the nearest one when the size is not in the atlas).
ImFont* font_of_size(float size);

// The font masked text fields use: the default size, its '*' drawn as a bullet.
ImFont* masked_font();
