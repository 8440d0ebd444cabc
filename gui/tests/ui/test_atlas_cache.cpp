// The start-up atlas kept in the cache file: taken back whole, and built again whenever the file cannot be trusted.
#include "fonts/atlas_cache.hpp"
#include "fonts/fonts.hpp"
#include "test_env.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Two font files of their own, copies of the installed DejaVu Sans and Symbola, that fontconfig alone lists: a test
// may change them without touching the system's.
class OwnFonts {
public:
    OwnFonts() {
        fs::create_directories(dir_.path() / "fonts");
        for (const char* file : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                 "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"})
            fs::copy_file(file, dir_.path() / "fonts" / fs::path(file).filename());
        write_file(dir_.path() / "fonts.conf",
                   "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" + (dir_.path() / "fonts").string() +
                       "</dir>\n<cachedir>" + (dir_.path() / "fc-cache").string() + "</cachedir>\n</fontconfig>\n");
    }
    fs::path text_file() const { return dir_.path() / "fonts" / "DejaVuSans.ttf"; }
    fs::path config() const { return dir_.path() / "fonts.conf"; }

private:
    TempDir dir_;
};

struct Built {
    bool ok = false;
    bool from_cache = false;
};

// One start's atlas, with the cache file at `cache`, as the program builds it; the builder has ended (its cache file
// written) when this returns.
Built start_atlas(ImFontAtlas& atlas, const fs::path& cache, float scale) {
    Built built;
    AtlasBuilder builder(atlas, cache);
    builder.set_scale(scale);
    auto outcome = builder.wait();
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    built.ok = outcome.has_value() && atlas.IsBuilt();
    built.from_cache = builder.from_cache();
    return built;
}

void expect_same_glyph(const ImFontGlyph* a, const ImFontGlyph* b, const std::string& where) {
    ASSERT_EQ(a == nullptr, b == nullptr) << where;
    if (!a)
        return;
    EXPECT_EQ(a->Codepoint, b->Codepoint) << where;
    EXPECT_EQ(a->Visible, b->Visible) << where;
    EXPECT_EQ(a->Colored, b->Colored) << where;
    for (auto [x, y] : {std::pair{a->AdvanceX, b->AdvanceX},
                        {a->X0, b->X0},
                        {a->Y0, b->Y0},
                        {a->X1, b->X1},
                        {a->Y1, b->Y1},
                        {a->U0, b->U0},
                        {a->V0, b->V0},
                        {a->U1, b->U1},
                        {a->V1, b->V1}})
        EXPECT_EQ(x, y) << where;
}

// Everything of two atlases that drawing reads: the texture's pixels and sizes, every font's metrics, its glyphs
// and what a look-up of each code point up to the highest one gives (the masked font's '*' included).
void expect_same_atlas(ImFontAtlas& built, ImFontAtlas& cached) {
    ASSERT_EQ(built.Fonts.Size, cached.Fonts.Size);
    EXPECT_EQ(built.TexWidth, cached.TexWidth);
    EXPECT_EQ(built.TexHeight, cached.TexHeight);
    EXPECT_EQ(built.TexUvWhitePixel.x, cached.TexUvWhitePixel.x);
    EXPECT_EQ(built.TexUvWhitePixel.y, cached.TexUvWhitePixel.y);
    EXPECT_EQ(std::memcmp(built.TexUvLines, cached.TexUvLines, sizeof built.TexUvLines), 0);
    for (int f = 0; f < built.Fonts.Size; ++f) {
        const ImFont& a = *built.Fonts[f];
        const ImFont& b = *cached.Fonts[f];
        const std::string where = "font " + std::to_string(f);
        EXPECT_EQ(a.FontSize, b.FontSize) << where;
        EXPECT_EQ(a.Ascent, b.Ascent) << where;
        EXPECT_EQ(a.Descent, b.Descent) << where;
        EXPECT_EQ(a.FallbackChar, b.FallbackChar) << where;
        EXPECT_EQ(a.FallbackAdvanceX, b.FallbackAdvanceX) << where;
        EXPECT_EQ(a.EllipsisChar, b.EllipsisChar) << where;
        EXPECT_EQ(a.EllipsisCharCount, b.EllipsisCharCount) << where;
        EXPECT_EQ(a.EllipsisWidth, b.EllipsisWidth) << where;
        ASSERT_EQ(a.Glyphs.Size, b.Glyphs.Size) << where;
        ASSERT_EQ(a.IndexLookup.Size, b.IndexLookup.Size) << where;
        for (int c = 0; c < a.IndexLookup.Size; ++c) {
            expect_same_glyph(a.FindGlyphNoFallback(static_cast<ImWchar>(c)),
                              b.FindGlyphNoFallback(static_cast<ImWchar>(c)), where + " U+" + std::to_string(c));
            EXPECT_EQ(a.GetCharAdvance(static_cast<ImWchar>(c)), b.GetCharAdvance(static_cast<ImWchar>(c))) << where;
        }
    }
    unsigned char *built_pixels = nullptr, *cached_pixels = nullptr;
    int w = 0, h = 0;
    built.GetTexDataAsRGBA32(&built_pixels, &w, &h);
    cached.GetTexDataAsRGBA32(&cached_pixels, &w, &h);
    ASSERT_NE(built_pixels, nullptr);
    ASSERT_NE(cached_pixels, nullptr);
    EXPECT_EQ(std::memcmp(built_pixels, cached_pixels, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4),
              0);
}

} // namespace

TEST(AtlasCache, SecondStartTakesTheSameAtlasFromTheFile) {
    TempDir home;
    const fs::path cache = home.path() / "cache" / "vexora-panel" / "atlas";
    ImFontAtlas built;
    const Built first = start_atlas(built, cache, 1.f);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.from_cache);
    ASSERT_TRUE(fs::is_regular_file(cache));
    EXPECT_EQ(fs::status(cache.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    ImFontAtlas cached;
    const Built second = start_atlas(cached, cache, 1.f);
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.from_cache);
    expect_same_atlas(built, cached);
    // The masked font draws '*' as a bullet, from the cache as from a build.
    const ImFont* masked = cached.Fonts.back();
    expect_same_glyph(masked->FindGlyph('*'), masked->FindGlyph(0x2022), "masked '*'");
}

TEST(AtlasCache, UsesTheXdgCacheHomeElseTheHomesCacheFolder) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/var/tmp/caches");
        EXPECT_EQ(atlas_cache_path(), fs::path("/var/tmp/caches/vexora-panel/atlas"));
    }
    ScopedEnv relative("XDG_CACHE_HOME", "relative/caches"); // not absolute: not used
    EXPECT_EQ(atlas_cache_path(), fs::path("/home/someone/.cache/vexora-panel/atlas"));
}

// A cache file that cannot be trusted is never used: the atlas is built from the fonts, as without a cache, and the
// file is written again so that the next start takes it.
TEST(AtlasCache, AFileThatDoesNotMatchIsBuiltAgainAndReplaced) {
    OwnFonts fonts;
    ScopedEnv fontconfig("FONTCONFIG_FILE", fonts.config().string());
    struct Case {
        const char* name;
        float scale; // the second start's
        void (*spoil)(const fs::path& cache, const OwnFonts& fonts);
    } cases[] = {
        {"cut short", 1.f,
         [](const fs::path& cache, const OwnFonts&) { fs::resize_file(cache, fs::file_size(cache) / 2); }},
        {"cut to its key", 1.f, [](const fs::path& cache, const OwnFonts&) { fs::resize_file(cache, 40); }},
        {"empty", 1.f, [](const fs::path& cache, const OwnFonts&) { fs::resize_file(cache, 0); }},
        {"longer than it says", 1.f,
         [](const fs::path& cache, const OwnFonts&) { std::ofstream(cache, std::ios::app) << "more"; }},
        {"a byte of its pixels changed", 1.f,
         [](const fs::path& cache, const OwnFonts&) {
             std::fstream file(cache, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(fs::file_size(cache)) - 4000);
             file.put('\x7f');
         }},
        {"another scale", 2.f, [](const fs::path&, const OwnFonts&) {}},
        {"the text font changed since", 1.f,
         [](const fs::path&, const OwnFonts& fonts) {
             fs::last_write_time(fonts.text_file(), fs::last_write_time(fonts.text_file()) + std::chrono::seconds(5));
         }},
        {"the text font replaced by another file", 1.f,
         [](const fs::path&, const OwnFonts& fonts) {
             fs::copy_file(fonts.text_file(), fonts.text_file().string() + ".new");
             fs::rename(fonts.text_file().string() + ".new", fonts.text_file());
         }},
    };
    for (const Case& c : cases) {
        TempDir home;
        const fs::path cache = home.path() / "atlas";
        {
            ImFontAtlas atlas;
            ASSERT_TRUE(start_atlas(atlas, cache, 1.f).ok) << c.name;
        }
        c.spoil(cache, fonts);
        ImFontAtlas rebuilt;
        const Built second = start_atlas(rebuilt, cache, c.scale);
        ASSERT_TRUE(second.ok) << c.name;
        EXPECT_FALSE(second.from_cache) << c.name;
        EXPECT_NEAR(rebuilt.Fonts[0]->FontSize, kDefaultTextSize * c.scale, 1.f) << c.name; // in whole pixels
        EXPECT_NE(rebuilt.Fonts[0]->FindGlyphNoFallback(0xE9), nullptr) << c.name;          // é

        ImFontAtlas again;
        const Built third = start_atlas(again, cache, c.scale);
        ASSERT_TRUE(third.ok) << c.name;
        EXPECT_TRUE(third.from_cache) << c.name << ": the file was not written again";
        expect_same_atlas(rebuilt, again);
    }
}

// Where no cache file can be written or read as one, the atlas is still built, every time, and nothing waits.
TEST(AtlasCache, NoUsableCacheFolderStillGivesTheAtlas) {
    struct Case {
        const char* name;
        fs::path (*place)(const fs::path& scratch);
        bool kept; // the second start takes what the first wrote: a file replaced the pipe
    } cases[] = {
        {"its folder is a file",
         [](const fs::path& scratch) {
             write_file(scratch / "vexora-panel", "not a folder");
             return scratch / "vexora-panel" / "atlas";
         },
         false},
        {"a folder in its place",
         [](const fs::path& scratch) {
             fs::create_directories(scratch / "atlas");
             return scratch / "atlas";
         },
         false},
        {"a named pipe in its place, with no writer",
         [](const fs::path& scratch) {
             EXPECT_EQ(::mkfifo((scratch / "atlas").c_str(), 0600), 0);
             return scratch / "atlas";
         },
         true},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        const fs::path cache = c.place(scratch.path());
        for (int start = 0; start < 2; ++start) {
            ImFontAtlas atlas;
            const Built built = start_atlas(atlas, cache, 1.f);
            EXPECT_TRUE(built.ok) << c.name;
            EXPECT_EQ(built.from_cache, start == 1 && c.kept) << c.name;
        }
    }
}

// Without DejaVu Sans the atlas is made from another font, and nothing is kept: a font installed later must be
// found at the next start.
TEST(AtlasCache, AnAtlasMissingAFontIsNotKept) {
    TempDir scratch;
    write_file(scratch.path() / "fonts.conf",
               "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>/usr/share/fonts/truetype/dejavu</dir>\n<cachedir>" +
                   (scratch.path() / "fc").string() + "</cachedir>\n</fontconfig>\n");
    ScopedEnv fontconfig("FONTCONFIG_FILE", (scratch.path() / "fonts.conf").string()); // no Symbola
    const fs::path cache = scratch.path() / "atlas";
    ImFontAtlas atlas;
    ASSERT_TRUE(start_atlas(atlas, cache, 1.f).ok);
    EXPECT_FALSE(fs::exists(cache));
}
