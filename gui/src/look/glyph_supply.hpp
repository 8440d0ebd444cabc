#pragma once

#include "look/fonts.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct ImFontAtlas;

// How much text from outside (the driver's answers, file names, log lines) may cost the atlas.
struct GlyphBudget {
    // The least time between two searches (each one rebuilds the whole atlas on the window's thread).
    std::chrono::milliseconds pause{1000};
    // The most characters added in the panel's life; later ones keep drawing U+FFFD. Each one costs a glyph in every
    // text size.
    std::size_t most_added = 256;
    // The most characters searched for and found in no installed font; later ones are not searched for.
    std::size_t most_uncovered = 1024;
};

// Glyphs the atlas lacks, added when a text first needs them. Texts drawn with the atlas it serves note here the
// characters the atlas has no glyph for; between frames, supply() finds the installed fonts that cover them
// (fontconfig), adds those glyphs to every text size and rebuilds the atlas. Nothing is looked up while no text
// needs it. Characters no installed font covers are remembered and keep drawing U+FFFD. Within its budget: the
// characters noted meanwhile are searched in one batch at most once per pause, and once as many characters as the
// budget allows were added (or found in no font), new ones are no longer noted and draw U+FFFD.
class GlyphSupply {
public:
    explicit GlyphSupply(GlyphBudget budget = {}) : budget_(budget) {}
    // Leaves the atlas it serves.
    ~GlyphSupply();
    GlyphSupply(const GlyphSupply&) = delete;
    GlyphSupply& operator=(const GlyphSupply&) = delete;

    // Serves this atlas, built by build_atlas at `scale` pixels per point (attached through its UserData).
    void attach(ImFontAtlas& atlas, float scale);
    // A character the atlas draws as U+FFFD; ignored when already waiting or known to be covered by no font.
    void note(char32_t code_point);
    // Whether characters wait for supply() and the pause since the last search is over.
    bool wanted() const;
    // Finds a font for each waiting character and rebuilds the atlas with their glyphs (its pixels then wait to
    // be uploaded). True when the atlas was rebuilt; false when no installed font covers any of them. Fails when
    // the atlas cannot be rebuilt (it is then rebuilt without this round's fonts, if it can be).
    std::expected<bool, std::string> supply();

    // The fonts added so far, each with the characters it serves.
    std::span<const AddedGlyphs> added() const { return added_; }
    // The characters no installed font covers.
    const std::unordered_set<char32_t>& uncovered() const { return uncovered_; }
    // How many characters were added so far.
    std::size_t added_count() const { return added_count_; }

private:
    GlyphBudget budget_;
    std::optional<std::chrono::steady_clock::time_point> last_search_; // none before the first search
    std::size_t added_count_ = 0;
    ImFontAtlas* atlas_ = nullptr;
    float scale_ = 1.f;
    std::vector<char32_t> waiting_;
    std::unordered_set<char32_t> uncovered_;
    std::vector<AddedGlyphs> added_;
};

// Notes the characters of a text as ImGui draws it (after atlas_text, or a field's value, which ImGui draws
// itself) that the current context's atlas lacks, when a glyph supply serves that atlas. ASCII costs a byte test.
void note_missing_glyphs(std::string_view drawn);
