// The font atlas: its character maps, the code points it serves, the labels' emoji and the thread that builds it.
#include "fonts/char_map.hpp"
#include "fonts/fonts.hpp"
#include "fonts/glyph_supply.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A font file holding only a character map: one format 4 subtable for Windows' Unicode, with three segments:
// A–C drawn by glyphs 10–12 (a delta), U+2020–U+2022 by a glyph list (50, none, 52), and the closing one.
std::vector<char> small_font() {
    std::vector<char> data;
    auto put = [&data](std::uint32_t value, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
            data.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    const std::uint32_t subtable_length = 16 + 3 * 8 + 3 * 2;
    put(0x00010000, 4);
    put(1, 2); // one table
    put(0, 4); // search hints, unused
    put(0, 2);
    data.insert(data.end(), {'c', 'm', 'a', 'p'});
    put(0, 4);                       // checksum
    put(28, 4);                      // offset
    put(4 + 8 + subtable_length, 4); // length
    put(0, 2);                       // cmap version
    put(1, 2);
    put(3, 2);
    put(1, 2);
    put(12, 4);
    put(4, 2); // format 4
    put(subtable_length, 2);
    put(0, 2);
    put(6, 2); // three segments
    put(0, 4); // search hints, unused
    put(0, 2);
    for (std::uint32_t end : {0x43u, 0x2022u, 0xFFFFu})
        put(end, 2);
    put(0, 2);
    for (std::uint32_t start : {0x41u, 0x2020u, 0xFFFFu})
        put(start, 2);
    for (std::uint32_t delta : {(10u - 0x41u) & 0xFFFF, 0u, 1u})
        put(delta, 2);
    for (std::uint32_t range_offset : {0u, 4u, 0u})
        put(range_offset, 2);
    for (std::uint32_t glyph : {50u, 0u, 52u})
        put(glyph, 2);
    return data;
}

// The one character a text decodes to, as ImGui reads it.
unsigned int only_character(std::string_view text) {
    unsigned int c = 0;
    const int length = imgui_door::decode_utf8(c, text.data(), text.data() + text.size());
    EXPECT_EQ(static_cast<size_t>(length), text.size()) << text;
    return c;
}

} // namespace

TEST(CharMap, GlyphsOfTheOriginalMapThenOfTheReplacement) {
    std::vector<char> font = small_font();
    const struct {
        char32_t code_point;
        std::uint32_t glyph;
    } original[] = {{'A', 10}, {'C', 12}, {'D', 0}, {0x2020, 50}, {0x2021, 0}, {0x2022, 52}, {0x1F4C2, 0}};
    for (const auto& c : original)
        EXPECT_EQ(glyph_index(font, c.code_point), c.glyph) << std::hex << static_cast<unsigned>(c.code_point);

    const CharMapping mappings[] = {{'B', 'B'}, {'A', 'A'}, {0x83, 0x2022}, {0x84, 0x2021}};
    ASSERT_TRUE(replace_char_map(font, mappings));
    const struct {
        char32_t code_point;
        std::uint32_t glyph;
    } served[] = {{'A', 10}, {'B', 11}, {'C', 0}, {0x83, 52}, {0x84, 0}, {0x2022, 0}, {0x2020, 0}};
    for (const auto& c : served)
        EXPECT_EQ(glyph_index(font, c.code_point), c.glyph) << std::hex << static_cast<unsigned>(c.code_point);
}

TEST(CharMap, AMapLargerThanEveryTableItCouldReplaceIsRefused) {
    std::vector<char> font = small_font();
    const std::vector<char> original = font;
    // Four separate runs need a larger table than the original map (and the font has no other table).
    const CharMapping mappings[] = {{'A', 'A'}, {'C', 'C'}, {0x83, 0x2022}, {0x90, 0x2020}};
    EXPECT_FALSE(replace_char_map(font, mappings));
    EXPECT_EQ(font, original);
}

TEST(CharMap, DataThatIsNoFontIsRefused) {
    std::vector<char> nothing;
    std::vector<char> text = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't', '.', '.', '.', '.'};
    const CharMapping mappings[] = {{'A', 'A'}};
    EXPECT_FALSE(replace_char_map(nothing, mappings));
    EXPECT_FALSE(replace_char_map(text, mappings));
    EXPECT_EQ(glyph_index(text, 'A'), 0u);
}

TEST(Fonts, TheFilesServeTheAtlasCodePointsOnly) {
    auto files = read_font_files();
    ASSERT_TRUE(files) << files.error();
    ASSERT_TRUE(files->text && files->emoji) << files->missing;
    EXPECT_EQ(files->missing, "");
    EXPECT_NE(glyph_index(files->text->bytes(), 'A'), 0u);
    EXPECT_NE(glyph_index(files->text->bytes(), 0x80), 0u) << "U+FFFD is served at U+0080";
    EXPECT_EQ(glyph_index(files->text->bytes(), 0xFFFD), 0u);
    EXPECT_EQ(glyph_index(files->text->bytes(), 0xFE0F), 0u);
    EXPECT_NE(glyph_index(files->emoji->bytes(), 0x83), 0u) << "📂 is served at U+0083";
    EXPECT_NE(glyph_index(files->emoji->bytes(), 0x23F8), 0u);
    EXPECT_EQ(glyph_index(files->emoji->bytes(), 0x1F4C2), 0u);
    EXPECT_EQ(glyph_index(files->emoji->bytes(), 'A'), 0u);
}

TEST(Fonts, LookUpTablesStopAtTheHighestSymbol) {
    UiHarness ui;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas.Fonts.Size, static_cast<int>(std::size(kTextSizes)) + 1);
    for (const ImFont* font : atlas.Fonts) {
        EXPECT_LE(font->IndexLookup.Size, 0x2B22) << font->FontSize;
        EXPECT_LE(font->IndexAdvanceX.Size, 0x2B22) << font->FontSize;
    }
}

TEST(Fonts, EverySymbolOfTheLabelsHasItsOwnGlyph) {
    UiHarness ui;
    const char* const symbols[] = {"📊", "🔧", "📂", "💾", "🔄", "📦", "🗑", "⏸", "⬡", "●", "○", "×", "⚙",
                                   "☁", "⚠", "ℹ", "▶", "■", "—", "…",    "’",   "€", "é", "œ", "•"};
    for (float size : kTextSizes) {
        const ImFont* font = font_of_size(size);
        for (const char* symbol : symbols) {
            std::string storage;
            const unsigned int served = only_character(atlas_text(symbol, storage));
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(served));
            ASSERT_NE(glyph, nullptr) << symbol << " at size " << size;
            EXPECT_NE(glyph, font->FallbackGlyph) << symbol << " at size " << size;
            EXPECT_GT(glyph->AdvanceX, 0.f) << symbol << " at size " << size;
        }
    }
}

TEST(Fonts, CharactersTheAtlasLacksDrawTheReplacementCharacter) {
    UiHarness ui;
    ImGui::NewFrame(); // text widths are measured inside a frame
    for (float size : kTextSizes) {
        const ImFont* font = font_of_size(size);
        ASSERT_NE(font->FallbackGlyph, nullptr);
        EXPECT_EQ(font->FallbackGlyph, font->FindGlyphNoFallback(0x80)) << size;
        const float replacement = text_width("\uFFFD", size);
        EXPECT_GT(replacement, 0.f);
        for (const char* missing : {"😀", "\u0085", "\u0081", "\u4E2D", "\U0001F4C1"})
            EXPECT_EQ(text_width(missing, size), replacement) << missing << " at size " << size;
        EXPECT_NE(text_width("📂", size), replacement) << size;
        // The variation selector after ⚙ draws nothing.
        EXPECT_EQ(text_width("⚙️", size), text_width("⚙", size)) << size;
    }
    ImGui::EndFrame();
}

TEST(Fonts, AtlasTextChangesOnlyWhatTheAtlasServesElsewhere) {
    const struct {
        const char* text;
        const char* drawn; // nullptr: the text itself, unchanged
    } cases[] = {
        {"Tableau de bord", nullptr},
        {"○ Arrêté — ⏸ ⬡ € …", nullptr},
        {"", nullptr},
        {"⚙️ Paramètres", "⚙ Paramètres"},
        {"📂##pick_driver_binary", "\u0083##pick_driver_binary"},
        {"💾  Enregistrer", "\u0084  Enregistrer"},
        {"📊🔧📂💾🔄📦🗑", "\u0081\u0082\u0083\u0084\u0086\u0087\u0088"},
        {"a\u0085b\u009F", "a\u0080b\u0080"},
        {"😀 \U0001F5D2", nullptr},
        // Cut as ImGui cuts it: the broken sequence takes the emoji's first bytes, so nothing changes.
        {"\xE2\xF0\x9F\x93\x82", nullptr},
        {"x\xF0\x9F\x93", nullptr},
    };
    for (const auto& c : cases) {
        std::string storage;
        const std::string_view drawn = atlas_text(c.text, storage);
        if (!c.drawn) {
            EXPECT_EQ(drawn.data(), c.text) << c.text;
            EXPECT_EQ(drawn.size(), std::strlen(c.text)) << c.text;
        } else {
            EXPECT_EQ(drawn, c.drawn) << c.text;
        }
        std::string label_storage;
        EXPECT_STREQ(atlas_label(c.text, label_storage), c.drawn ? c.drawn : c.text);
    }
}

TEST(Fonts, BuilderRasterisesAtTheScaleGiven) {
    ImFontAtlas atlas;
    AtlasBuilder builder(atlas);
    builder.set_scale(2.f);
    auto built = builder.wait();
    ASSERT_TRUE(built) << built.error();
    ASSERT_FALSE(atlas.Fonts.empty());
    EXPECT_EQ(atlas.Fonts[0]->FontSize, kDefaultTextSize * 2.f);
    EXPECT_EQ(atlas.Fonts[0]->Scale, 1.f); // laid out in pixels, as rasterised
    EXPECT_TRUE(atlas.IsBuilt());
}

TEST(Fonts, BuilderGivenNoScaleEndsWithoutBuilding) {
    ImFontAtlas atlas;
    { AtlasBuilder builder(atlas); }
    EXPECT_TRUE(atlas.Fonts.empty());
}

// With DejaVu Sans or Symbola missing, the atlas is built from what fontconfig has: another sans-serif font or
// ImGui's own, and the emoji drawn as the fallback. What is missing is said, never refused.
TEST(Fonts, MissingFontsStillGiveAnAtlas) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;
        bool text, emoji;
        std::vector<std::string> missing;
    } cases[] = {
        {"both", {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/ancient-scripts"}, true, true, {}},
        {"no Symbola", {"/usr/share/fonts/truetype/dejavu"}, true, false, {"Symbola"}},
        {"no DejaVu", {"/usr/share/fonts/truetype/ancient-scripts"}, true, true, {"DejaVu Sans", "Symbola_hint"}},
        {"no font at all", {}, false, false, {"DejaVu Sans", "ASCII only", "Symbola"}},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        std::string conf = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
        for (const std::string& dir : c.dirs)
            conf += "<dir>" + dir + "</dir>\n";
        conf += "<cachedir>" + (scratch.path() / "cache").string() + "</cachedir>\n</fontconfig>\n";
        write_file(scratch.path() / "fonts.conf", conf);
        ScopedEnv fontconfig("FONTCONFIG_FILE", (scratch.path() / "fonts.conf").string());

        auto files = read_font_files();
        ASSERT_TRUE(files) << c.name << ": " << files.error();
        EXPECT_EQ(files->text.has_value(), c.text) << c.name;
        EXPECT_EQ(files->emoji.has_value(), c.emoji) << c.name;
        if (c.missing.empty()) {
            EXPECT_EQ(files->missing, "") << c.name;
        }
        for (const std::string& word : c.missing)
            EXPECT_NE(files->missing.find(word), std::string::npos) << c.name << ": " << files->missing;

        ImFontAtlas atlas;
        auto built = build_atlas(atlas, *files, 1.f);
        ASSERT_TRUE(built) << c.name << ": " << built.error();
        EXPECT_EQ(atlas.Fonts.Size, static_cast<int>(std::size(kTextSizes)) + 1) << c.name;
        EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback('A'), nullptr) << c.name;
    }
}

namespace {

// The code points of a UTF-8 text.
std::vector<unsigned int> code_points(std::string_view text) {
    std::vector<unsigned int> out;
    for (const char* p = text.data(); p < text.data() + text.size();) {
        unsigned int c = 0;
        p += imgui_door::decode_utf8(c, p, text.data() + text.size());
        out.push_back(c);
    }
    return out;
}

// Whether every text size draws the character with a glyph of its own, not the fallback.
bool has_own_glyph(unsigned int c) {
    for (float size : kTextSizes) {
        const ImFont* font = font_of_size(size);
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
        if (!glyph || glyph == font->FallbackGlyph || glyph->AdvanceX <= 0.f)
            return false;
    }
    return true;
}

// One frame drawing these texts as labels.
void draw_labels(std::initializer_list<std::string_view> texts) {
    ImGui::NewFrame();
    ImGui::Begin("labels");
    for (std::string_view text : texts)
        label(text, kDefaultTextSize, colour::default_text);
    ImGui::End();
    ImGui::EndFrame();
}

} // namespace

// Characters outside the atlas, wherever they are drawn (a label, a field's value drawn by ImGui itself, the
// footer's folder under a non-Latin user name), get their own glyphs from the installed fonts after one
// rebuild; one that no installed font covers stays the fallback and is not looked for again.
TEST(GlyphSupply, CharactersTheAtlasLacksAreAddedFromTheInstalledFonts) {
    ScratchHome scratch;
    const std::filesystem::path home = scratch.home() / "Σοφία";
    std::filesystem::create_directories(home);
    ScopedEnv home_env("HOME", home.string());
    UiHarness ui;
    GlyphSupply glyphs({.pause = std::chrono::milliseconds(0)});
    glyphs.attach(*ImGui::GetIO().Fonts, 1.f);

    const struct {
        const char* name;
        const char* text;
        bool covered;
    } cases[] = {
        {"Romanian", "ș", true},
        {"Cyrillic", "Ж", true},
        {"Greek", "Ω", true},
        {"CJK", "中", true},
        {"emoji typed into a field", "😀", true},
        {"the footer's folder", "Σοφία", true},
        {"private use, in no font", "\U0010FFFD", false},
    };
    for (const auto& c : cases)
        for (unsigned int cp : code_points(c.text))
            ASSERT_FALSE(has_own_glyph(cp)) << c.name << ": already in the atlas at start";

    TestPanel test = make_test_panel();
    test.panel.tab = Tab::Settings;
    ui.frame(test.panel);
    ui.click(test.panel, "##device_port");
    ui.type(test.panel, "😀");
    EXPECT_EQ(test.panel.config.device_port, "😀");
    ui.frame(test.panel);
    draw_labels({"ș", "Ж", "Ω", "中", "\U0010FFFD"});
    ASSERT_TRUE(glyphs.wanted());

    auto supplied = glyphs.supply();
    ASSERT_TRUE(supplied) << supplied.error();
    EXPECT_TRUE(*supplied);
    EXPECT_FALSE(glyphs.wanted());
    ASSERT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    for (const auto& c : cases)
        for (unsigned int cp : code_points(c.text)) {
            EXPECT_EQ(has_own_glyph(cp), c.covered) << c.name << " U+" << std::hex << cp;
            EXPECT_EQ(glyphs.uncovered().contains(cp), !c.covered) << c.name << " U+" << std::hex << cp;
        }
    // The atlas is whole again: its own symbols, the masked field's bullet, the pixels for a new texture.
    EXPECT_TRUE(has_own_glyph('A'));
    EXPECT_TRUE(has_own_glyph(0x2B21));
    std::string storage;
    EXPECT_TRUE(has_own_glyph(only_character(atlas_text("📂", storage))));
    EXPECT_EQ(masked_font()->FindGlyph('*'), masked_font()->FindGlyph(0x2022));
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    EXPECT_NE(pixels, nullptr);

    // Drawn again, nothing is wanted: the added characters have glyphs, the uncovered one is remembered.
    ui.frame(test.panel);
    draw_labels({"ș", "Ж", "Ω", "中", "\U0010FFFD"});
    EXPECT_FALSE(glyphs.wanted());
    auto again = glyphs.supply();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    // A later character adds its glyph and keeps the earlier ones.
    draw_labels({"Ф"});
    ASSERT_TRUE(glyphs.wanted());
    ASSERT_TRUE(glyphs.supply().value_or(false));
    for (const char* text : {"Ф", "Ж", "中", "😀"})
        EXPECT_TRUE(has_own_glyph(only_character(text))) << text;
    EXPECT_FALSE(has_own_glyph(0x10FFFD));
}

// A character no installed font covers is searched once, never rebuilds the atlas, and draws U+FFFD.
TEST(GlyphSupply, CharactersNoFontCoversLeaveTheAtlasAsItIs) {
    UiHarness ui;
    GlyphSupply glyphs;
    glyphs.attach(*ImGui::GetIO().Fonts, 1.f);
    const ImFont* before = font_of_size(kDefaultTextSize);
    draw_labels({"\U0010FFFD\U000F0001"});
    ASSERT_TRUE(glyphs.wanted());
    auto supplied = glyphs.supply();
    ASSERT_TRUE(supplied) << supplied.error();
    EXPECT_FALSE(*supplied);
    EXPECT_EQ(font_of_size(kDefaultTextSize), before) << "the atlas was rebuilt";
    EXPECT_EQ(glyphs.uncovered().size(), 2u);
    glyphs.note(0x10FFFD);
    EXPECT_FALSE(glyphs.wanted());
    ImGui::NewFrame();
    EXPECT_EQ(text_width("\U0010FFFD", kDefaultTextSize), text_width("\uFFFD", kDefaultTextSize));
    ImGui::EndFrame();
}

// Text from outside (a program on the driver's port sending new characters at every probe) costs the atlas a bounded
// amount: at most `most_added` characters are ever added, at most `most_uncovered` searched in vain, and a search
// waits for the pause since the last one; the rest draws U+FFFD and is not even noted.
TEST(GlyphSupply, TextFromOutsideCostsTheAtlasABoundedAmount) {
    UiHarness ui;
    ImFontAtlas fresh;
    ASSERT_TRUE(load_fonts(fresh));
    const auto text_of = [](char32_t first, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            char bytes[5] = {};
            imgui_door::encode_utf8(bytes, first + static_cast<unsigned int>(i));
            text += bytes;
        }
        return text;
    };
    {
        GlyphSupply glyphs({.pause = std::chrono::milliseconds(0), .most_added = 40, .most_uncovered = 8});
        glyphs.attach(*ImGui::GetIO().Fonts, 1.f);
        const std::string cyrillic = text_of(0x0410, 64); // А…я: DejaVu Sans has them all
        draw_labels({cyrillic});
        ASSERT_TRUE(glyphs.wanted());
        ASSERT_TRUE(glyphs.supply().value_or(false));
        EXPECT_EQ(glyphs.added_count(), 40u);
        int added = 0;
        for (unsigned int c : code_points(cyrillic))
            added += has_own_glyph(c) ? 1 : 0;
        EXPECT_EQ(added, 40);
        // The budget is spent: the rest of them, and new ones, are not even noted.
        draw_labels({cyrillic, text_of(0x0391, 20), text_of(0x4E00, 64)});
        EXPECT_FALSE(glyphs.wanted());
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        ASSERT_EQ(atlas.Fonts.Size, fresh.Fonts.Size);
        for (int i = 0; i < atlas.Fonts.Size; ++i)
            EXPECT_LE(atlas.Fonts[i]->Glyphs.Size, fresh.Fonts[i]->Glyphs.Size + 40) << i;
    }
    {
        // Characters in no font: eight searches in vain, then no more.
        GlyphSupply glyphs({.pause = std::chrono::milliseconds(0), .most_added = 40, .most_uncovered = 8});
        glyphs.attach(*ImGui::GetIO().Fonts, 1.f);
        draw_labels({text_of(0x10FF00, 20)});
        ASSERT_TRUE(glyphs.wanted());
        EXPECT_FALSE(glyphs.supply().value_or(true));
        EXPECT_GE(glyphs.uncovered().size(), 8u);
        draw_labels({text_of(0x10FF40, 20)});
        EXPECT_FALSE(glyphs.wanted());
    }
    {
        // Within the pause, characters wait; a search once it is over takes them in one batch.
        GlyphSupply glyphs({.pause = std::chrono::hours(1)});
        glyphs.attach(*ImGui::GetIO().Fonts, 1.f);
        draw_labels({text_of(0x0450, 4)});
        ASSERT_TRUE(glyphs.wanted()) << "the first search needs no pause";
        ASSERT_TRUE(glyphs.supply().value_or(false));
        draw_labels({text_of(0x0460, 4)});
        EXPECT_FALSE(glyphs.wanted());
        EXPECT_TRUE(glyphs.supply().value_or(false)) << "the waiting characters are still there";
        EXPECT_EQ(glyphs.added_count(), 8u);
    }
}

// The search and the new atlas are made on a thread of their own: the atlas in use stays as it is until the window's
// thread takes the new one, between two frames, once the search has said it has ended.
TEST(GlyphSupply, SearchRunsOffTheWindowsThread) {
    UiHarness ui;
    std::atomic<int> ended{0};
    std::atomic<bool> on_another_thread{false};
    const std::thread::id window_thread = std::this_thread::get_id();
    GlyphSupply glyphs({.pause = std::chrono::milliseconds(0)});
    glyphs.attach(*ImGui::GetIO().Fonts, 1.f, [&] {
        on_another_thread = std::this_thread::get_id() != window_thread;
        ++ended;
    });
    const ImFont* before = font_of_size(kDefaultTextSize);
    draw_labels({"Ж中"});
    ASSERT_TRUE(glyphs.wanted());
    glyphs.begin();
    EXPECT_TRUE(glyphs.searching());
    EXPECT_FALSE(glyphs.wanted());
    // Drawn again while it searches: nothing is noted twice, the atlas in use is the old one.
    draw_labels({"Ж中"});
    EXPECT_FALSE(glyphs.wanted());
    EXPECT_EQ(font_of_size(kDefaultTextSize), before);
    ASSERT_TRUE(wait_until([&] { return ended.load() == 1; }));
    EXPECT_TRUE(on_another_thread);
    auto taken = glyphs.finish();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(*taken);
    EXPECT_FALSE(glyphs.searching());
    EXPECT_TRUE(has_own_glyph(only_character("Ж")));
    EXPECT_TRUE(has_own_glyph(only_character("中")));
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
        EXPECT_EQ(font->ContainerAtlas, ImGui::GetIO().Fonts);
    ImGui::NewFrame(); // the new fonts draw
    EXPECT_GT(text_width("Ж中", kDefaultTextSize), 0.f);
    ImGui::EndFrame();
    EXPECT_FALSE(glyphs.finish().value_or(true)) << "nothing more to take";
}

// The window moved to an output of another scale: the atlas is built again, off the window's thread, at the new number
// of pixels per point (every text size twice as many pixels at 2), keeping the glyphs added so far, whatever the
// pause; asking for the scale the atlas has builds nothing.
TEST(GlyphSupply, ANewScaleBuildsTheAtlasAgainAtThatScale) {
    UiHarness ui;
    GlyphSupply glyphs({.pause = std::chrono::hours(1)});
    glyphs.attach(*ImGui::GetIO().Fonts, 1.f);
    glyphs.rescale(1.f);
    EXPECT_FALSE(glyphs.wanted()) << "the atlas already has this scale";
    draw_labels({"Ж"});
    ASSERT_TRUE(glyphs.supply().value_or(false));
    const ImFont* before = ImGui::GetIO().Fonts->Fonts[0];
    const float size_before = before->FontSize;

    glyphs.rescale(2.f);
    ASSERT_TRUE(glyphs.wanted()) << "a new scale waits for no pause";
    glyphs.begin();
    EXPECT_TRUE(glyphs.searching());
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], before) << "the atlas in use stays until the new one is taken";
    ASSERT_TRUE(wait_until([&] { return glyphs.finish().value_or(false); }));
    EXPECT_EQ(glyphs.scale(), 2.f);
    // The default size in whole pixels: 12 at scale 1, 25 at scale 2.
    EXPECT_NEAR(size_before, kDefaultTextSize, 1.f);
    EXPECT_NEAR(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 2 * kDefaultTextSize, 1.f);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    EXPECT_TRUE(has_own_glyph(only_character("Ж"))) << "an added glyph was lost";

    // Back to the first scale before a search began: nothing is built.
    glyphs.rescale(1.f);
    glyphs.rescale(2.f);
    EXPECT_FALSE(glyphs.wanted());
}

// At start-up nothing is looked for: every page, in both modes, with its symbols and French text, draws only
// characters the atlas has, so the atlas stays as built (no search, no rebuild, no larger look-up tables).
TEST(GlyphSupply, NothingIsWantedByThePagesAsTheyStart) {
    ScratchHome home;
    UiHarness ui;
    GlyphSupply glyphs;
    glyphs.attach(*ImGui::GetIO().Fonts, 1.f);
    ImFontAtlas fresh;
    ASSERT_TRUE(load_fonts(fresh));
    for (const char* mode : {"local", "cloud"}) {
        DriverConfig config;
        config.driver_mode = mode;
        TestPanel test = make_test_panel(config);
        for (Tab tab : {Tab::Dashboard, Tab::Settings, Tab::Service}) {
            test.panel.tab = tab;
            ui.frame(test.panel);
            ui.frame(test.panel);
            EXPECT_FALSE(glyphs.wanted()) << mode << " page " << static_cast<int>(tab);
        }
    }
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas.Fonts.Size, fresh.Fonts.Size);
    for (int i = 0; i < atlas.Fonts.Size; ++i)
        EXPECT_EQ(atlas.Fonts[i]->Glyphs.Size, fresh.Fonts[i]->Glyphs.Size) << i;
    EXPECT_EQ(atlas.TexHeight, fresh.TexHeight);
}

// Every character of the panel's own texts has a glyph of its own in every font of the atlas, the masked field's
// included: its menu ("Tout sélectionner") and its hint are drawn with it. The texts are those the pages draw, in
// both modes, with the key field's menu open.
TEST(Fonts, EveryFontHasEveryCharacterOfThePanelsTexts) {
    ScratchHome home;
    UiHarness ui;
    std::vector<std::string> texts;
    const auto collect = [&] {
        for (const auto& item : ui.items().items)
            for (const std::string& text : {item.label.substr(0, item.label.find("##")), item.name, item.hint})
                if (!text.empty())
                    texts.push_back(text);
    };
    for (const char* mode : {"local", "cloud"}) {
        DriverConfig config;
        config.driver_mode = mode;
        TestPanel test = make_test_panel(config);
        for (Tab tab : {Tab::Dashboard, Tab::Settings, Tab::Service}) {
            test.panel.tab = tab;
            ui.frame(test.panel);
            collect();
        }
    }
    DriverConfig cloud;
    cloud.driver_mode = "cloud";
    TestPanel test = make_test_panel(cloud);
    test.panel.tab = Tab::Settings;
    ui.click(test.panel, "##api_key", ImGuiMouseButton_Right);
    ui.frame(test.panel);
    ASSERT_NE(ui.items().widget("Tout sélectionner"), nullptr);
    collect();

    std::vector<const ImFont*> fonts;
    for (float size : kTextSizes)
        fonts.push_back(font_of_size(size));
    fonts.push_back(masked_font());
    std::set<unsigned int> checked;
    for (const std::string& text : texts) {
        std::string storage;
        const std::string_view drawn = atlas_text(text, storage);
        for (const char* at = drawn.data(); at < drawn.data() + drawn.size();) {
            unsigned int c = 0;
            at += imgui_door::decode_utf8(c, at, drawn.data() + drawn.size());
            // Line breaks are not drawn; the variation selector after ⚙ draws nothing.
            if (c == '\n' || (c >= 0xFE00 && c <= 0xFE0F) || !checked.insert(c).second)
                continue;
            for (std::size_t f = 0; f < fonts.size(); ++f) {
                const ImFontGlyph* glyph = fonts[f]->FindGlyphNoFallback(static_cast<ImWchar>(c));
                EXPECT_TRUE(glyph && glyph != fonts[f]->FallbackGlyph)
                    << "U+" << std::hex << c << " of \"" << text << "\" in font " << std::dec << f;
            }
        }
    }
    EXPECT_GT(checked.size(), 60u);
    EXPECT_TRUE(checked.contains(U'é'));
}
