#include "look/fonts.hpp"

#include <cmath>
#include <fontconfig/fontconfig.h>
#include <fstream>
#include <vector>

namespace {

// Latin-1 and Latin Extended-A, the punctuation and arrows French text uses (– — ‘ ’ “ ” • … → €), the symbols
// of the labels, and the variation selectors (U+FE0F after ⚙ must draw as nothing: DejaVu has it as an empty
// glyph). Every glyph is rasterised once per text size at start-up, so whole blocks stay out.
const ImWchar kTextRanges[] = {0x0020, 0x007E, 0x00A0, 0x017F, 0x2013, 0x2014, 0x2018, 0x201E, 0x2022, 0x2022, 0x2026,
                               0x2026, 0x2030, 0x2030, 0x2039, 0x203A, 0x20AC, 0x20AC, 0x2139, 0x2139, 0x2190, 0x2193,
                               0x25A0, 0x25A0, 0x25B6, 0x25B6, 0x25CB, 0x25CB, 0x25CF, 0x25CF, 0x2601, 0x2601, 0x2699,
                               0x2699, 0x26A0, 0x26A0, 0x2B21, 0x2B21, 0xFE00, 0xFE0F, 0xFFFD, 0xFFFD, 0};
// The masked field shows bullets, and its hint in ASCII.
const ImWchar kMaskedRanges[] = {0x0020, 0x007E, 0x2022, 0x2022, 0};
// 📊 🔧 📂 💾 🔄 📦 🗑 ⏸: only Symbola has them.
const ImWchar kEmojiRanges[] = {0x23F8,  0x23F8,  0x1F4BE, 0x1F4BE, 0x1F4C2, 0x1F4C2, 0x1F4CA, 0x1F4CA, 0x1F4E6,
                                0x1F4E6, 0x1F504, 0x1F504, 0x1F527, 0x1F527, 0x1F5D1, 0x1F5D1, 0};

// The atlas holds one font per text size, the default size first, then the masked font last.
constexpr int kPlainFontCount = static_cast<int>(std::size(kTextSizes));

// The file of the font family, or an error when fontconfig gives another family instead.
std::expected<std::string, std::string> find_font_file(FcConfig* fc, const char* family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    if (!pattern)
        return std::unexpected(std::string("fontconfig cannot parse ") + family);
    FcConfigSubstitute(fc, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(fc, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match)
        return std::unexpected(std::string("no font found for ") + family);
    FcChar8* found_family = nullptr;
    FcChar8* file = nullptr;
    std::expected<std::string, std::string> out = std::unexpected(std::string("font ") + family + " is not installed");
    if (FcPatternGetString(match, FC_FAMILY, 0, &found_family) == FcResultMatch &&
        FcStrCmpIgnoreCase(found_family, reinterpret_cast<const FcChar8*>(family)) == 0 &&
        FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
        out = std::string(reinterpret_cast<const char*>(file));
    FcPatternDestroy(match);
    return out;
}

std::expected<std::vector<char>, std::string> read_font(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamsize size = in ? static_cast<std::streamsize>(in.tellg()) : -1;
    if (size <= 0)
        return std::unexpected("cannot read " + path);
    std::vector<char> data(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(data.data(), size))
        return std::unexpected("cannot read " + path);
    return data;
}

void add_font(ImFontAtlas& atlas, std::vector<char>& text, std::vector<char>& emoji, float size,
              const ImWchar* text_ranges) {
    ImFontConfig config;
    // "Owned" keeps ImGui from copying the whole file for every size (eleven copies of Symbola alone come to
    // 30 MB and most of start-up); the ownership is handed back before ClearInputData, and we free the files.
    config.FontDataOwnedByAtlas = true;
    config.OversampleH = 2;
    config.OversampleV = 1;

    atlas.AddFontFromMemoryTTF(text.data(), static_cast<int>(text.size()), size, &config, text_ranges);
    ImFontConfig merge = config;
    merge.MergeMode = true;
    // Symbola draws its pictographs small for their em: a fifth larger they match the text's capitals.
    atlas.AddFontFromMemoryTTF(emoji.data(), static_cast<int>(emoji.size()), size * 1.2f, &merge, kEmojiRanges);
}

} // namespace

std::expected<void, std::string> load_fonts(ImFontAtlas& atlas, float scale) {
    // A configuration of our own, destroyed at once: nothing of fontconfig stays in memory.
    FcConfig* fc = FcInitLoadConfigAndFonts();
    if (!fc)
        return std::unexpected(std::string("fontconfig cannot start"));
    auto text_file = find_font_file(fc, "DejaVu Sans");
    auto emoji_file = find_font_file(fc, "Symbola");
    FcConfigDestroy(fc);
    if (!text_file)
        return std::unexpected(text_file.error());
    if (!emoji_file)
        return std::unexpected(emoji_file.error());
    auto text = read_font(*text_file);
    if (!text)
        return std::unexpected(text.error());
    auto emoji = read_font(*emoji_file);
    if (!emoji)
        return std::unexpected(emoji.error());

    atlas.Clear();
    // The default size first: it is the font every label without a size of its own uses.
    // Glyphs are rasterised at their size in pixels; each font is then scaled back to points for the layout.
    add_font(atlas, *text, *emoji, kDefaultTextSize * scale, kTextRanges);
    for (float size : kTextSizes)
        if (size != kDefaultTextSize)
            add_font(atlas, *text, *emoji, size * scale, kTextRanges);
    add_font(atlas, *text, *emoji, kDefaultTextSize * scale, kMaskedRanges);
    const bool built = atlas.Build();
    for (ImFontConfig& config : atlas.ConfigData)
        config.FontDataOwnedByAtlas = false; // the files are ours again: freed when `text` and `emoji` go
    if (!built) {
        atlas.Clear();
        return std::unexpected(std::string("the font atlas cannot be built"));
    }
    for (ImFont* font : atlas.Fonts)
        font->Scale = 1.f / scale;
    // Masked fields draw '*' for every character: the masked font draws it as a bullet.
    atlas.Fonts.back()->AddRemapChar('*', 0x2022);
    atlas.ClearInputData(); // glyphs are in the atlas: its copies of the settings and ranges can go
    return {};
}

ImFont* font_of_size(float size) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* best = nullptr;
    for (int i = 0; i < kPlainFontCount && i < atlas->Fonts.Size; ++i) {
        ImFont* font = atlas->Fonts[i];
        if (!best || std::fabs(font->FontSize * font->Scale - size) < std::fabs(best->FontSize * best->Scale - size))
            best = font;
    }
    return best;
}

ImFont* masked_font() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return atlas->Fonts.Size > kPlainFontCount ? atlas->Fonts[kPlainFontCount] : nullptr;
}
