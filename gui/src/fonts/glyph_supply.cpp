#include "fonts/glyph_supply.hpp"

#include "fonts/fontconfig_library.hpp"

#include <algorithm>
#include <imgui.h>
#include <memory>
#include <system_error>
#include <thread>

static_assert(sizeof(ImWchar) == 4, "characters above U+FFFF are served as themselves");

namespace {

// A font file fontconfig lists that the atlas can read: TrueType or OpenType outlines, not colour bitmaps.
bool readable(const FontconfigFunctions& lib, FcPattern* font) {
    FcChar8* format = nullptr;
    if (lib.pattern_get_string(font, FC_FONTFORMAT, 0, &format) != FcResultMatch)
        return false;
    const std::string_view kind(reinterpret_cast<const char*>(format));
    FcBool outline = FcTrue, colour = FcFalse;
    lib.pattern_get_bool(font, FC_OUTLINE, 0, &outline);
    lib.pattern_get_bool(font, FC_COLOR, 0, &colour);
    return (kind == "TrueType" || kind == "CFF") && outline && !colour;
}

} // namespace

namespace {

// The installed fonts that cover the round's characters, in the order fontconfig prefers them for sans-serif text
// (the first that covers a character gives its glyph), added to the round's fonts; the others go to its uncovered
// ones. Whether any was found.
bool find_fonts(GlyphSupply::Round& round) {
    std::string unavailable;
    const FontconfigFunctions* functions = fontconfig(&unavailable);
    // A configuration of our own for this search only, as at start-up.
    FcConfig* fc = functions ? functions->init_load_config_and_fonts() : nullptr;
    if (!fc) {
        round.error = functions ? "fontconfig cannot start" : unavailable;
        round.uncovered = round.searched;
        return false;
    }
    const FontconfigFunctions& lib = *functions;
    FcPattern* pattern = lib.name_parse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcFontSet* fonts = nullptr;
    if (pattern) {
        lib.config_substitute(fc, pattern, FcMatchPattern);
        lib.default_substitute(pattern);
        FcResult result = FcResultNoMatch;
        fonts = lib.font_sort(fc, pattern, FcTrue, nullptr, &result);
        lib.pattern_destroy(pattern);
    }
    bool found_any = false;
    for (char32_t c : round.searched) {
        bool found = false;
        for (int i = 0; fonts && i < fonts->nfont && !found; ++i) {
            FcPattern* font = fonts->fonts[i];
            FcCharSet* chars = nullptr;
            FcChar8* file = nullptr;
            int face = 0;
            if (!readable(lib, font) || lib.pattern_get_char_set(font, FC_CHARSET, 0, &chars) != FcResultMatch ||
                !lib.char_set_has_char(chars, c) || lib.pattern_get_string(font, FC_FILE, 0, &file) != FcResultMatch)
                continue;
            // A named instance of a variable font (its index above 0xFFFF) is no face the atlas can open.
            if (lib.pattern_get_integer(font, FC_INDEX, 0, &face) == FcResultMatch && face > 0xFFFF)
                continue;
            const std::string path(reinterpret_cast<const char*>(file));
            auto source = std::ranges::find_if(
                round.added, [&](const AddedGlyphs& glyphs) { return glyphs.file == path && glyphs.face == face; });
            if (source == round.added.end())
                source =
                    round.added.insert(round.added.end(), AddedGlyphs{.file = path, .face = face, .code_points = {}});
            source->code_points.insert(std::ranges::upper_bound(source->code_points, static_cast<ImWchar>(c)),
                                       static_cast<ImWchar>(c));
            found = true;
        }
        if (found)
            found_any = true;
        else
            round.uncovered.push_back(c);
    }
    if (fonts)
        lib.font_set_destroy(fonts);
    lib.config_destroy(fc);
    return found_any;
}

// The fonts that cover the searched characters, then a new atlas with every font added so far, at `scale` pixels per
// point. The atlas is built even when nothing new was found if `rebuild` says so (a new scale).
GlyphSupply::Round search_and_build(std::vector<char32_t> searched, std::vector<AddedGlyphs> added, float scale,
                                    bool rebuild) {
    GlyphSupply::Round round{.searched = std::move(searched), .added = std::move(added), .scale = scale};
    const bool found_any = !round.searched.empty() && find_fonts(round);
    if (!round.error.empty() || (!found_any && !rebuild))
        return round;

    // The whole atlas again, from the two fonts found afresh plus every font added so far, beside the one in use.
    auto atlas = std::make_unique<ImFontAtlas>();
    auto files = read_font_files();
    auto built = files ? build_atlas(*atlas, *files, scale, round.added)
                       : std::expected<void, std::string>(std::unexpected(files.error()));
    if (!built) {
        // A file that cannot be read or rasterised: this search's characters stay U+FFFD.
        round.error = built.error();
        round.uncovered = round.searched;
        return round;
    }
    // The pixels as the renderer takes them, converted here rather than on the window's thread.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    round.atlas = std::move(atlas);
    return round;
}

// Puts the fonts and pixels of `built` in place of those of `live`, which keeps its texture, its user data and its
// lock, and stays the atlas the supply is told of missing characters for; `built` gets the old ones, to be freed
// with it.
void adopt_atlas(ImFontAtlas& live, ImFontAtlas& built) {
    std::swap(live.Flags, built.Flags);
    std::swap(live.TexDesiredWidth, built.TexDesiredWidth);
    std::swap(live.TexGlyphPadding, built.TexGlyphPadding);
    std::swap(live.TexReady, built.TexReady);
    std::swap(live.TexPixelsUseColors, built.TexPixelsUseColors);
    std::swap(live.TexPixelsAlpha8, built.TexPixelsAlpha8);
    std::swap(live.TexPixelsRGBA32, built.TexPixelsRGBA32);
    std::swap(live.TexWidth, built.TexWidth);
    std::swap(live.TexHeight, built.TexHeight);
    std::swap(live.TexUvScale, built.TexUvScale);
    std::swap(live.TexUvWhitePixel, built.TexUvWhitePixel);
    live.Fonts.swap(built.Fonts);
    live.CustomRects.swap(built.CustomRects);
    live.ConfigData.swap(built.ConfigData);
    std::swap(live.TexUvLines, built.TexUvLines);
    std::swap(live.FontBuilderIO, built.FontBuilderIO);
    std::swap(live.FontBuilderFlags, built.FontBuilderFlags);
    std::swap(live.PackIdMouseCursors, built.PackIdMouseCursors);
    std::swap(live.PackIdLines, built.PackIdLines);
    for (ImFont* font : live.Fonts)
        font->ContainerAtlas = &live;
    for (ImFont* font : built.Fonts)
        font->ContainerAtlas = &built;
}

} // namespace

GlyphSupply::~GlyphSupply() {
    if (round_.valid())
        round_.wait();
    if (atlas_)
        tell_missing_glyphs(*atlas_, nullptr);
}

void GlyphSupply::attach(ImFontAtlas& atlas, float scale, std::function<void()> done) {
    atlas_ = &atlas;
    scale_ = scale;
    done_ = std::move(done);
    tell_missing_glyphs(atlas, this);
}

void GlyphSupply::note(char32_t code_point) {
    // Within the budget only: the characters already waiting or being searched fill what is left of it.
    if (added_count_ + waiting_.size() + searching_.size() >= budget_.most_added ||
        uncovered_.size() >= budget_.most_uncovered)
        return;
    if (!uncovered_.contains(code_point) && std::ranges::find(waiting_, code_point) == waiting_.end() &&
        std::ranges::find(searching_, code_point) == searching_.end())
        waiting_.push_back(code_point);
}

void GlyphSupply::rescale(float scale) {
    if (scale != scale_)
        new_scale_ = scale;
    else
        new_scale_.reset();
}

bool GlyphSupply::wanted() const {
    if (round_.valid())
        return false;
    return new_scale_ ||
           (!waiting_.empty() && (!last_search_ || std::chrono::steady_clock::now() - *last_search_ >= budget_.pause));
}

void GlyphSupply::begin() {
    if ((waiting_.empty() && !new_scale_) || !atlas_ || round_.valid())
        return;
    const bool rebuild = new_scale_.has_value();
    const float scale = new_scale_.value_or(scale_);
    new_scale_.reset();
    if (!waiting_.empty())
        last_search_ = std::chrono::steady_clock::now();
    searching_.swap(waiting_);
    waiting_.clear();
    // The outcome is set before `done` is called: finish() then finds it ready.
    auto outcome = std::make_shared<std::promise<Round>>();
    round_ = outcome->get_future();
    try {
        std::thread([outcome, searched = searching_, added = added_, scale, rebuild, done = done_]() mutable {
            outcome->set_value(search_and_build(std::move(searched), std::move(added), scale, rebuild));
            if (done)
                done();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the search runs here.
        outcome->set_value(search_and_build(searching_, added_, scale, rebuild));
    }
}

std::expected<bool, std::string> GlyphSupply::finish() {
    if (!round_.valid() || round_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    Round round = round_.get();
    searching_.clear();
    uncovered_.insert(round.uncovered.begin(), round.uncovered.end());
    if (!round.error.empty())
        return std::unexpected(round.error);
    if (!round.atlas)
        return false;
    adopt_atlas(*atlas_, *round.atlas);
    scale_ = round.scale;
    added_ = std::move(round.added);
    added_count_ = 0;
    for (const AddedGlyphs& glyphs : added_)
        added_count_ += glyphs.code_points.size();
    return true; // the old fonts and pixels go with round.atlas
}

std::expected<bool, std::string> GlyphSupply::supply() {
    if (!round_.valid())
        begin();
    if (!round_.valid())
        return false;
    round_.wait();
    return finish();
}
