#include "look/glyph_supply.hpp"

#include <algorithm>
#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_internal.h>

static_assert(sizeof(ImWchar) == 4, "characters above U+FFFF are served as themselves");

namespace {

// A font file fontconfig lists that the atlas can read: TrueType or OpenType outlines, not colour bitmaps.
bool readable(FcPattern* font) {
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch)
        return false;
    const std::string_view kind(reinterpret_cast<const char*>(format));
    FcBool outline = FcTrue, colour = FcFalse;
    FcPatternGetBool(font, FC_OUTLINE, 0, &outline);
    FcPatternGetBool(font, FC_COLOR, 0, &colour);
    return (kind == "TrueType" || kind == "CFF") && outline && !colour;
}

} // namespace

GlyphSupply::~GlyphSupply() {
    if (atlas_ && atlas_->UserData == this)
        atlas_->UserData = nullptr;
}

void GlyphSupply::attach(ImFontAtlas& atlas, float scale) {
    atlas_ = &atlas;
    scale_ = scale;
    atlas.UserData = this;
}

void GlyphSupply::note(char32_t code_point) {
    // Within the budget only: the characters already waiting fill what is left of it.
    if (added_count_ + waiting_.size() >= budget_.most_added || uncovered_.size() >= budget_.most_uncovered)
        return;
    if (!uncovered_.contains(code_point) && std::ranges::find(waiting_, code_point) == waiting_.end())
        waiting_.push_back(code_point);
}

bool GlyphSupply::wanted() const {
    return !waiting_.empty() && (!last_search_ || std::chrono::steady_clock::now() - *last_search_ >= budget_.pause);
}

std::expected<bool, std::string> GlyphSupply::supply() {
    std::vector<char32_t> waiting;
    waiting.swap(waiting_);
    if (waiting.empty() || !atlas_)
        return false;
    last_search_ = std::chrono::steady_clock::now();
    // A configuration of our own for this search only, as at start-up.
    FcConfig* fc = FcInitLoadConfigAndFonts();
    if (!fc)
        return std::unexpected(std::string("fontconfig cannot start"));
    // The installed fonts in the order fontconfig prefers them for sans-serif text; the first that covers a
    // character gives its glyph.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcFontSet* fonts = nullptr;
    if (pattern) {
        FcConfigSubstitute(fc, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        fonts = FcFontSort(fc, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
    }
    const std::vector<AddedGlyphs> before = added_;
    bool found_any = false;
    for (char32_t c : waiting) {
        bool found = false;
        for (int i = 0; fonts && i < fonts->nfont && !found; ++i) {
            FcPattern* font = fonts->fonts[i];
            FcCharSet* chars = nullptr;
            FcChar8* file = nullptr;
            int face = 0;
            if (!readable(font) || FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch ||
                !FcCharSetHasChar(chars, c) || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
                continue;
            // A named instance of a variable font (its index above 0xFFFF) is no face the atlas can open.
            if (FcPatternGetInteger(font, FC_INDEX, 0, &face) == FcResultMatch && face > 0xFFFF)
                continue;
            const std::string path(reinterpret_cast<const char*>(file));
            auto source = std::ranges::find_if(
                added_, [&](const AddedGlyphs& glyphs) { return glyphs.file == path && glyphs.face == face; });
            if (source == added_.end())
                source = added_.insert(added_.end(), AddedGlyphs{.file = path, .face = face, .code_points = {}});
            source->code_points.insert(std::ranges::upper_bound(source->code_points, static_cast<ImWchar>(c)),
                                       static_cast<ImWchar>(c));
            found = true;
        }
        if (found) {
            found_any = true;
            ++added_count_;
        } else {
            uncovered_.insert(c);
        }
    }
    if (fonts)
        FcFontSetDestroy(fonts);
    FcConfigDestroy(fc);
    if (!found_any)
        return false;

    // The whole atlas again, from the two fonts found afresh plus every font added so far.
    const auto rebuild = [this]() -> std::expected<void, std::string> {
        auto files = read_font_files();
        if (!files)
            return std::unexpected(files.error());
        return build_atlas(*atlas_, *files, scale_, added_);
    };
    auto built = rebuild();
    if (built)
        return true;
    // A file that cannot be read or rasterised: its characters stay U+FFFD, the atlas as it was.
    for (char32_t c : waiting)
        uncovered_.insert(c);
    added_ = before;
    added_count_ = 0;
    for (const AddedGlyphs& glyphs : added_)
        added_count_ += glyphs.code_points.size();
    if (auto again = rebuild(); !again)
        return std::unexpected(built.error() + "; " + again.error());
    return std::unexpected(built.error());
}

void note_missing_glyphs(std::string_view drawn) {
    if (std::ranges::none_of(drawn, [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }))
        return;
    if (!ImGui::GetCurrentContext())
        return;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto* supply = static_cast<GlyphSupply*>(atlas->UserData);
    if (!supply || atlas->Fonts.empty())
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
        p += std::max(1, ImTextCharFromUtf8(&c, p, end));
        // U+FFFD (also what a broken sequence decodes to) is the fallback glyph itself.
        if (c != IM_UNICODE_CODEPOINT_INVALID && !font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
            supply->note(c);
    }
}
