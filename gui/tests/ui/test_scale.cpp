// The pages at 2 and 3 pixels per point (GDK_SCALE, Xft.dpi): laid out in pixels, sizes in points times the scale,
// and every glyph drawn texel for pixel on whole pixels, which the software renderer needs to space letters evenly.
#include "look/units.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <tuple>

namespace {

const Tab kTabs[] = {Tab::Dashboard, Tab::Settings, Tab::Service};

TestPanel cloud_panel() {
    DriverConfig config;
    config.driver_mode = "cloud"; // the cloud rows and their note too
    config.api_key = "k";
    return make_test_panel(config);
}

} // namespace

TEST(Scale, ButtonsAndBarsAreTheirSizeInPointsTimesTheScale) {
    ScratchHome home;
    struct Button {
        Tab tab;
        const char* label;
        float width, height; // points
    };
    const Button buttons[] = {{Tab::Dashboard, "▶  Démarrer", 140, 30},
                              {Tab::Dashboard, "■  Arrêter", 120, 30},
                              {Tab::Settings, "💾  Enregistrer", 160, 30},
                              {Tab::Service, "📦  Installer le service", 190, 32}};
    for (const float scale : {1.f, 2.f, 3.f}) {
        UiHarness ui(scale);
        auto test = cloud_panel();
        EXPECT_EQ(pixels_per_point(), scale);
        EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 8 * scale);
        for (const Button& b : buttons) {
            test.panel.tab = b.tab;
            ui.frame(test.panel);
            const RecordedItem* item = ui.find(b.label);
            ASSERT_NE(item, nullptr) << b.label << " at " << scale;
            EXPECT_EQ(item->rect.width(), b.width * scale) << b.label << " at " << scale;
            EXPECT_EQ(item->rect.height(), b.height * scale) << b.label << " at " << scale;
        }
        // The page tabs in the top bar, whose height is 31 points, and the footer's path at the bottom.
        const RecordedItem* tab = ui.find("🔧 Service");
        ASSERT_NE(tab, nullptr);
        EXPECT_LT(tab->rect.max.y, 31 * scale);
        EXPECT_GT(tab->rect.min.y, 0);
        const RecordedItem* footer = ui.find(config_dir().string());
        ASSERT_NE(footer, nullptr);
        EXPECT_GT(footer->rect.min.y, (640 - 21) * scale);
        EXPECT_LT(footer->rect.max.y, 640 * scale);
    }
}

TEST(Scale, GlyphsAreDrawnTexelForPixelOnWholePixels) {
    ScratchHome home;
    for (const float scale : {2.f, 3.f}) {
        UiHarness ui(scale);
        auto test = cloud_panel();
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        // Every glyph's place in the atlas, to tell glyph quads from other shapes.
        std::set<std::tuple<float, float, float, float>> glyph_uvs;
        for (const ImFont* font : atlas.Fonts)
            for (const ImFontGlyph& glyph : font->Glyphs)
                if (glyph.Visible)
                    glyph_uvs.emplace(glyph.U0, glyph.V0, glyph.U1, glyph.V1);
        const float texture_width = static_cast<float>(atlas.TexWidth);
        const float texture_height = static_cast<float>(atlas.TexHeight);
        for (const Tab page : kTabs) {
            test.panel.tab = page;
            ui.frame(test.panel);
            int glyphs = 0;
            const ImDrawData& data = *ImGui::GetDrawData();
            for (const ImDrawList* list : data.CmdLists) {
                const ImVector<ImDrawVert>& v = list->VtxBuffer;
                for (int i = 0; i + 3 < v.Size; ++i) {
                    // A glyph is four corners: top left, top right, bottom right, bottom left.
                    const ImDrawVert &a = v[i], &c = v[i + 2];
                    if (!glyph_uvs.contains({a.uv.x, a.uv.y, c.uv.x, c.uv.y}) || v[i + 1].pos.y != a.pos.y ||
                        v[i + 3].pos.x != a.pos.x)
                        continue;
                    ++glyphs;
                    SCOPED_TRACE(testing::Message() << "scale " << scale << ", page " << static_cast<int>(page)
                                                    << ", glyph at " << a.pos.x << ", " << a.pos.y);
                    EXPECT_EQ(a.pos.x, std::floor(a.pos.x));
                    EXPECT_EQ(a.pos.y, std::floor(a.pos.y));
                    EXPECT_NEAR(c.pos.x - a.pos.x, (c.uv.x - a.uv.x) * texture_width, 1e-3);
                    EXPECT_NEAR(c.pos.y - a.pos.y, (c.uv.y - a.uv.y) * texture_height, 1e-3);
                }
            }
            EXPECT_GT(glyphs, 100) << "page " << static_cast<int>(page) << " at " << scale;
        }
    }
}
