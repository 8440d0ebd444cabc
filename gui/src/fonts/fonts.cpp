#include "fonts/fonts.hpp"

#include "fonts/atlas_cache.hpp"
#include "fonts/char_map.hpp"
#include "fonts/fontconfig_library.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/units.hpp"
#include "platform/files.hpp"
#include "platform/fnv1a.hpp"
#include "platform/system_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <system_error>
#include <vector>

namespace {

// Latin-1 and Latin Extended-A, the punctuation and arrows French text uses (– — ‘ ’ “ ” • … → €) and the
// symbols of the labels. Every glyph is rasterised once per text size at start-up, so whole blocks stay out.
const ImWchar kTextRanges[] = {0x0020, 0x007E, 0x0080, 0x0080, 0x00A0, 0x017F, 0x2013, 0x2014, 0x2018, 0x201E, 0x2022,
                               0x2022, 0x2026, 0x2026, 0x2030, 0x2030, 0x2039, 0x203A, 0x20AC, 0x20AC, 0x2139, 0x2139,
                               0x2190, 0x2193, 0x25A0, 0x25A0, 0x25B6, 0x25B6, 0x25CB, 0x25CB, 0x25CF, 0x25CF, 0x2601,
                               0x2601, 0x2699, 0x2699, 0x26A0, 0x26A0, 0x2B21, 0x2B21, 0};

// U+FFFD, drawn for every character the atlas lacks, served at U+0080.
constexpr char32_t kReplacementSlot = 0x80;
// 📊 🔧 📂 💾 🔄 📦 🗑: only Symbola has them, above U+FFFF; the atlas serves them at these code points
// (U+0085 is skipped: ImGui takes it for an ellipsis in a font without U+2026).
struct EmojiSlot {
    char32_t emoji;
    char32_t slot;
};
constexpr EmojiSlot kEmojiSlots[] = {{0x1F4CA, 0x81}, {0x1F527, 0x82}, {0x1F4C2, 0x83}, {0x1F4BE, 0x84},
                                     {0x1F504, 0x86}, {0x1F4E6, 0x87}, {0x1F5D1, 0x88}};
// ⏸ (Symbola too, below U+FFFF: served as itself) and the emoji slots.
const ImWchar kEmojiRanges[] = {0x0081, 0x0084, 0x0086, 0x0088, 0x23F8, 0x23F8, 0};

// The atlas holds one font per text size, the default size first, then the masked font last.
constexpr int kPlainFontCount = static_cast<int>(std::size(kTextSizes));

// The file of the font family; nothing when fontconfig gives another family instead.
std::optional<std::string> find_font_file(const FontconfigFunctions& lib, FcConfig* fc, const char* family) {
    FcPattern* pattern = lib.name_parse(reinterpret_cast<const FcChar8*>(family));
    if (!pattern)
        return std::nullopt;
    lib.config_substitute(fc, pattern, FcMatchPattern);
    lib.default_substitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = lib.font_match(fc, pattern, &result);
    lib.pattern_destroy(pattern);
    if (!match)
        return std::nullopt;
    FcChar8* found_family = nullptr;
    FcChar8* file = nullptr;
    std::optional<std::string> out;
    if (lib.pattern_get_string(match, FC_FAMILY, 0, &found_family) == FcResultMatch &&
        lib.str_cmp_ignore_case(found_family, reinterpret_cast<const FcChar8*>(family)) == 0 &&
        lib.pattern_get_string(match, FC_FILE, 0, &file) == FcResultMatch)
        out = std::string(reinterpret_cast<const char*>(file));
    lib.pattern_destroy(match);
    return out;
}

// The file of the sans-serif font fontconfig ranks first among those the atlas can read (TrueType or OpenType).
std::optional<std::string> find_fallback_text_file(const FontconfigFunctions& lib, FcConfig* fc) {
    FcPattern* pattern = lib.name_parse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (!pattern)
        return std::nullopt;
    lib.config_substitute(fc, pattern, FcMatchPattern);
    lib.default_substitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = lib.font_sort(fc, pattern, FcFalse, nullptr, &result);
    lib.pattern_destroy(pattern);
    std::optional<std::string> out;
    for (int i = 0; fonts && i < fonts->nfont && !out; ++i) {
        FcChar8* format = nullptr;
        FcChar8* file = nullptr;
        if (lib.pattern_get_string(fonts->fonts[i], FC_FONTFORMAT, 0, &format) != FcResultMatch ||
            lib.pattern_get_string(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
            continue;
        const std::string_view kind(reinterpret_cast<const char*>(format));
        if (kind == "TrueType" || kind == "CFF")
            out = std::string(reinterpret_cast<const char*>(file));
    }
    if (fonts)
        lib.font_set_destroy(fonts);
    return out;
}

// What the atlas serves and how, as the cache file's key: the code points, the emoji's slots and the text sizes.
std::uint64_t atlas_tables() {
    Fnv1a hash;
    hash.add(kTextRanges, sizeof kTextRanges);
    hash.add(kEmojiRanges, sizeof kEmojiRanges);
    hash.add(kEmojiSlots, sizeof kEmojiSlots);
    hash.add(kTextSizes, sizeof kTextSizes);
    hash.add(&kDefaultTextSize, sizeof kDefaultTextSize);
    hash.add(&kReplacementSlot, sizeof kReplacementSlot);
    return hash.value();
}

// Masked fields draw '*' for every character: the masked font (the last one) draws it as a bullet.
void remap_masked_font(ImFontAtlas& atlas) {
    atlas.Fonts.back()->AddRemapChar('*', 0x2022);
}

void add_missing(std::string& missing, const std::string& what) {
    missing += missing.empty() ? what : "; " + what;
}

// The code points of ImGui glyph ranges, each served as itself.
void add_ranges(std::vector<CharMapping>& mappings, const ImWchar* ranges) {
    for (; ranges[0]; ranges += 2)
        for (char32_t c = ranges[0]; c <= ranges[1]; ++c)
            mappings.push_back({c, c});
}

// An added font file, open for one build, with the glyph ranges it gives.
struct AddedSource {
    MappedFile file;
    int face = 0;
    std::vector<ImWchar> ranges;
};

void add_font(ImFontAtlas& atlas, FontFiles& files, float size, float pixels_per_point, const ImWchar* text_ranges,
              bool with_emoji, std::span<AddedSource> added = {}) {
    ImFontConfig config;
    // "Owned" keeps ImGui from copying the whole file for every size (eleven copies of Symbola alone come to
    // 30 MB and most of start-up); the ownership is handed back before ClearInputData: the files stay ours.
    config.FontDataOwnedByAtlas = true;
    // The renderer draws each glyph's rectangle at whole pixels from the nearest texel. At 2 or more pixels per
    // point the glyphs are rasterised texel for pixel and placed on whole pixels: twice as wide, every other
    // column would be dropped and a glyph moved by half a pixel, which at these sizes spaces letters unevenly.
    // Small text at 1 pixel per point keeps its horizontal oversampling.
    config.OversampleH = pixels_per_point >= 2 ? 1 : 2;
    config.OversampleV = 1;
    config.PixelSnapH = pixels_per_point >= 2;

    ImFont* font = nullptr;
    if (files.text) {
        const std::span<char> text = files.text->bytes();
        font = atlas.AddFontFromMemoryTTF(text.data(), static_cast<int>(text.size()), size, &config, text_ranges);
    } else {
        ImFontConfig builtin;
        builtin.SizePixels = size;
        font = atlas.AddFontDefault(&builtin);
    }
    if (font && with_emoji && files.text)
        font->FallbackChar = static_cast<ImWchar>(kReplacementSlot);
    if (!with_emoji)
        return;
    ImFontConfig merge = config;
    merge.MergeMode = true;
    if (files.emoji) {
        // Symbola draws its pictographs small for their em: a fifth larger they match the text's capitals.
        const std::span<char> emoji = files.emoji->bytes();
        atlas.AddFontFromMemoryTTF(emoji.data(), static_cast<int>(emoji.size()), size * 1.2f, &merge, kEmojiRanges);
    }
    for (AddedSource& source : added) {
        ImFontConfig face = merge;
        face.FontNo = source.face;
        const std::span<char> data = source.file.bytes();
        atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), size, &face, source.ranges.data());
    }
}

} // namespace

std::expected<FontFiles, std::string> read_font_files() {
    std::string unavailable;
    const FontconfigFunctions* functions = fontconfig(&unavailable);
    if (!functions)
        return std::unexpected(unavailable);
    const FontconfigFunctions& lib = *functions;
    // A configuration of our own, destroyed at once: nothing of its font list stays in memory.
    FcConfig* fc = lib.init_load_config_and_fonts();
    if (!fc)
        return std::unexpected(std::string("fontconfig cannot start"));
    FontFiles files;
    std::optional<std::string> text_file = find_font_file(lib, fc, "DejaVu Sans");
    bool text_is_dejavu = text_file.has_value();
    if (!text_file) {
        text_file = find_fallback_text_file(lib, fc);
        add_missing(files.missing, "font DejaVu Sans is not installed (" +
                                       (text_file ? "text drawn with " + *text_file : std::string("ASCII only")) + ")");
    }
    const std::optional<std::string> emoji_file = find_font_file(lib, fc, "Symbola");
    if (!emoji_file)
        add_missing(files.missing, "font Symbola is not installed (emoji drawn as \uFFFD)");
    lib.config_destroy(fc);

    if (text_file) {
        auto text = MappedFile::open(*text_file);
        if (!text)
            return std::unexpected("cannot read " + *text_file + ": " + failure_text(text.error()));
        std::vector<CharMapping> text_map;
        add_ranges(text_map, kTextRanges);
        std::erase_if(text_map, [](const CharMapping& m) { return m.served == kReplacementSlot; });
        text_map.push_back({kReplacementSlot, 0xFFFD});
        if (auto replaced = replace_char_map(text->bytes(), text_map); !replaced) {
            if (text_is_dejavu)
                return std::unexpected(*text_file + ": " + replaced.error());
            // Another family's file may have no room for the atlas's map: it serves its own code points then.
            add_missing(files.missing, *text_file + ": " + replaced.error());
        }
        files.text = std::move(*text);
        files.paths.push_back(*text_file);
    }
    if (emoji_file) {
        auto emoji = MappedFile::open(*emoji_file);
        if (!emoji)
            return std::unexpected("cannot read " + *emoji_file + ": " + failure_text(emoji.error()));
        std::vector<CharMapping> emoji_map{{0x23F8, 0x23F8}};
        for (const EmojiSlot& slot : kEmojiSlots)
            emoji_map.push_back({slot.slot, slot.emoji});
        if (auto replaced = replace_char_map(emoji->bytes(), emoji_map); !replaced)
            return std::unexpected(*emoji_file + ": " + replaced.error());
        files.emoji = std::move(*emoji);
        files.paths.push_back(*emoji_file);
    }
    return files;
}

std::expected<void, std::string> build_atlas(ImFontAtlas& atlas, FontFiles& files, float scale,
                                             std::span<const AddedGlyphs> added) {
    std::vector<AddedSource> sources;
    for (const AddedGlyphs& glyphs : added) {
        auto file = MappedFile::open(glyphs.file);
        if (!file)
            return std::unexpected("cannot read " + glyphs.file + ": " + failure_text(file.error()));
        AddedSource source{.file = std::move(*file), .face = glyphs.face, .ranges = {}};
        for (ImWchar c : glyphs.code_points) // runs of neighbours as one range
            if (source.ranges.empty() || source.ranges.back() + 1 != c) {
                source.ranges.push_back(c);
                source.ranges.push_back(c);
            } else {
                source.ranges.back() = c;
            }
        source.ranges.push_back(0);
        sources.push_back(std::move(source));
    }
    atlas.Clear();
    // The texture only as tall as the glyphs need, not the next power of two: the renderer takes any height. With
    // glyphs added, a power of two: atlases rebuilt with a few more glyphs then mostly keep the height of the one
    // before, and the window copies them into the texture it has instead of making a new one.
    if (added.empty())
        atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    else
        atlas.Flags &= ~ImFontAtlasFlags_NoPowerOfTwoHeight;
    // The default size first: it is the font every label without a size of its own uses.
    // Glyphs are rasterised at their size in pixels, the layout's unit.
    add_font(atlas, files, kDefaultTextSize * scale, scale, kTextRanges, true, sources);
    for (float size : kTextSizes)
        if (size != kDefaultTextSize)
            add_font(atlas, files, size * scale, scale, kTextRanges, true, sources);
    // The masked field draws bullets, but its menu and hint are drawn with its font too: it has every character of
    // the panel's own texts, though none of the glyphs added later.
    add_font(atlas, files, kDefaultTextSize * scale, scale, kTextRanges, true);
    const bool built = atlas.Build();
    for (ImFontConfig& config : atlas.ConfigData) // the files are ours again (ImGui's own font stays its)
        if ((files.text && config.FontData == files.text->bytes().data()) ||
            (files.emoji && config.FontData == files.emoji->bytes().data()) ||
            std::ranges::any_of(sources,
                                [&](const AddedSource& s) { return config.FontData == s.file.bytes().data(); }))
            config.FontDataOwnedByAtlas = false;
    if (!built) {
        atlas.Clear();
        return std::unexpected(std::string("the font atlas cannot be built"));
    }
    remap_masked_font(atlas);
    atlas.ClearInputData(); // glyphs are in the atlas: its copies of the settings and ranges can go
    return {};
}

std::expected<void, std::string> load_fonts(ImFontAtlas& atlas, float scale) {
    auto files = read_font_files();
    if (!files)
        return std::unexpected(files.error());
    return build_atlas(atlas, *files, scale);
}

AtlasBuilder::AtlasBuilder(ImFontAtlas& atlas, std::optional<std::filesystem::path> cache)
    : atlas_(atlas), cache_(std::move(cache)), scale_future_(scale_.get_future()), built_future_(built_.get_future()) {
    // Blocks of 256 KB and more (the font files, the atlas's pixel copies) get mappings of their own, so that
    // freeing them gives the memory back at once: glibc would raise that limit at the first such free and keep
    // the later copies in the heap, resident for the life of the window.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    try {
        thread_ = std::thread([this] {
            const std::string cache_bytes = build(std::nullopt);
            built_.set_value();
            if (!cache_bytes.empty())
                write_atlas_cache(*cache_, cache_bytes); // a cache that cannot be written is only slower next time
        });
    } catch (const std::system_error&) {
        // No second thread: wait() builds the atlas itself.
    }
}

AtlasBuilder::~AtlasBuilder() {
    if (!scale_given_)
        set_scale(0);
    if (thread_.joinable())
        thread_.join();
}

void AtlasBuilder::set_scale(float scale) {
    if (scale_given_)
        return;
    scale_given_ = true;
    scale_value_ = scale;
    scale_.set_value(scale);
}

std::string AtlasBuilder::build(std::optional<float> scale_now) {
    std::optional<CachedAtlas> cached = cache_ ? read_atlas_cache(*cache_, atlas_tables()) : std::nullopt;
    std::expected<FontFiles, std::string> files;
    if (!cached) // read while the window opens
        files = read_font_files();
    const float given = scale_now ? *scale_now : scale_future_.get();
    if (given <= 0) {
        outcome_ = std::unexpected(std::string("the font atlas was not needed"));
        return {};
    }
    if (cached) {
        if (load_cached_atlas(atlas_, *cached, given)) {
            remap_masked_font(atlas_);
            from_cache_ = true;
            outcome_ = {};
            return {};
        }
        files = read_font_files(); // made at another scale
    }
    if (!files) {
        outcome_ = std::unexpected(files.error());
        return {};
    }
    missing_ = files->missing;
    outcome_ = build_atlas(atlas_, *files, given);
    // Only the atlas of both fonts is kept: with one missing, a font installed later must be found at the next start.
    if (!outcome_ || !cache_ || !missing_.empty())
        return {};
    return atlas_cache_bytes(atlas_, given, files->paths, atlas_tables());
}

std::expected<void, std::string> AtlasBuilder::wait() {
    if (!waited_) {
        waited_ = true;
        if (thread_.joinable()) {
            built_future_.wait();
        } else if (const std::string cache_bytes = build(scale_value_); !cache_bytes.empty()) {
            write_atlas_cache(*cache_, cache_bytes);
        }
        if (!missing_.empty())
            std::fprintf(stderr, "Warning: %s\n", missing_.c_str());
    }
    return outcome_;
}

namespace {
// The text as the atlas draws it (what atlas_text gives).
std::string_view converted(std::string_view text, std::string& storage) {
    // Only three lead bytes can start a change: F0 (above U+FFFF), EF B8 (variation selectors), C2 80–9F (C1).
    bool changes = false;
    for (size_t i = 0; i + 1 < text.size() && !changes; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]), next = static_cast<unsigned char>(text[i + 1]);
        changes = byte == 0xF0 || (byte == 0xEF && next == 0xB8) || (byte == 0xC2 && next >= 0x80 && next <= 0x9F);
    }
    if (!changes)
        return text;
    storage.clear();
    const char* const end = text.data() + text.size();
    // ImGui's own decoding, so every character is cut where the drawing will cut it.
    for (const char* p = text.data(); p < end;) {
        unsigned int c = 0;
        const int length = std::max(1, imgui_door::decode_utf8(c, p, end));
        char32_t served = c;
        if (length > 1 && c >= 0xFE00 && c <= 0xFE0F)
            served = 0; // drawn as nothing: left out
        else if (length > 1 && c >= 0x80 && c <= 0x9F)
            served = kReplacementSlot;
        else if (length == 4)
            for (const EmojiSlot& slot : kEmojiSlots)
                if (slot.emoji == c)
                    served = slot.slot;
        if (served == c) {
            storage.append(p, static_cast<size_t>(length));
        } else if (served != 0) {
            char utf8[5];
            storage += imgui_door::encode_utf8(utf8, served);
        }
        p += length;
    }
    return storage == text ? text : std::string_view(storage);
}
} // namespace

namespace {
// Who is told of the characters each atlas lacks: one entry per atlas a glyph supply serves.
struct Told {
    const ImFontAtlas* atlas;
    MissingGlyphs* notes;
};
std::vector<Told>& told() {
    static std::vector<Told> entries;
    return entries;
}
} // namespace

void tell_missing_glyphs(const ImFontAtlas& atlas, MissingGlyphs* notes) {
    std::erase_if(told(), [&](const Told& entry) { return entry.atlas == &atlas; });
    if (notes)
        told().push_back({&atlas, notes});
}

void note_missing_glyphs(std::string_view drawn) {
    if (std::ranges::none_of(drawn, [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }))
        return;
    if (!ImGui::GetCurrentContext())
        return;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto entry = std::ranges::find(told(), atlas, &Told::atlas);
    if (entry == told().end() || atlas->Fonts.empty())
        return;
    // Every text size has the same characters: the default one answers for all.
    const ImFont* font = atlas->Fonts[0];
    const char* const end = drawn.data() + drawn.size();
    for (const char* p = drawn.data(); p < end;) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        unsigned int c = 0;
        p += std::max(1, imgui_door::decode_utf8(c, p, end));
        // U+FFFD (also what a broken sequence decodes to) is the fallback glyph itself.
        if (c != IM_UNICODE_CODEPOINT_INVALID && !font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
            entry->notes->note(c);
    }
}

std::string_view atlas_text(std::string_view text, std::string& storage) {
    const std::string_view drawn = converted(text, storage);
    note_missing_glyphs(drawn);
    return drawn;
}

const char* atlas_label(const char* label, std::string& storage) {
    const std::string_view text(label);
    const std::string_view drawn = atlas_text(text, storage);
    return drawn.data() == text.data() ? label : storage.c_str();
}

ImFont* font_of_size(float size) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const float pixels = px(size);
    ImFont* best = nullptr;
    for (int i = 0; i < kPlainFontCount && i < atlas->Fonts.Size; ++i) {
        ImFont* font = atlas->Fonts[i];
        if (!best || std::fabs(font->FontSize - pixels) < std::fabs(best->FontSize - pixels))
            best = font;
    }
    return best;
}

ImFont* masked_font() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return atlas->Fonts.Size > kPlainFontCount ? atlas->Fonts[kPlainFontCount] : nullptr;
}
