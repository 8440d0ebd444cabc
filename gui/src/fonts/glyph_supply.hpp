#pragma once

#include "fonts/fonts.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct ImFontAtlas;

// How much text from outside (the driver's answers, file names, log lines) may cost the atlas.
struct GlyphBudget {
    // The least time between the starts of two searches.
    std::chrono::milliseconds pause{1000};
    // The most characters added in the panel's life; later ones keep drawing U+FFFD. Each one costs a glyph in every
    // text size.
    std::size_t most_added = 256;
    // The most characters searched for and found in no installed font; later ones are not searched for.
    std::size_t most_uncovered = 1024;
};

// Glyphs the atlas lacks, added when a text first needs them. Texts drawn with the atlas it serves note here the
// characters the atlas has no glyph for; a search finds the installed fonts that cover them (fontconfig) and builds
// a new atlas with those glyphs added to every text size, on a thread of its own; between two frames the window's
// thread then takes the new atlas's fonts and pixels in place of the old ones. Nothing is looked up while no text
// needs it. Characters no installed font covers are remembered and keep drawing U+FFFD. Within its budget: the
// characters noted meanwhile are searched in one batch, one search at a time and at most once per pause, and once
// as many characters as the budget allows were added (or found in no font), new ones are no longer noted and draw
// U+FFFD.
class GlyphSupply final : public MissingGlyphs {
public:
    explicit GlyphSupply(GlyphBudget budget = {}) : budget_(budget) {}
    // Waits for a search still running, and leaves the atlas it serves.
    ~GlyphSupply();
    GlyphSupply(const GlyphSupply&) = delete;
    GlyphSupply& operator=(const GlyphSupply&) = delete;

    // Serves this atlas, built by build_atlas at `scale` pixels per point (told of the characters it lacks). `done`,
    // when given, is called from the search's thread when a search has ended (finish() then has its outcome).
    void attach(ImFontAtlas& atlas, float scale, std::function<void()> done = {});
    // A character the atlas draws as U+FFFD; ignored when already waiting or being searched, known to be covered by
    // no font, or beyond the budget.
    void note(char32_t code_point) override;
    // Asks for the atlas at another number of pixels per point (the window moved to an output of another scale): the
    // next search builds it at that scale, with or without new characters, whatever the pause. Asking for the scale
    // the atlas has cancels a request not yet begun.
    void rescale(float scale);
    // The pixels per point of the atlas served (the last one taken by finish()).
    float scale() const { return scale_; }
    // Whether a new scale was asked for, or characters wait and the pause since the last search is over; and no
    // search is running.
    bool wanted() const;
    // Starts a search of the waiting characters (and the build at a new scale asked for) on a thread of its own (on
    // this one when no thread can start).
    void begin();
    // Whether a search was started and its outcome not yet taken by finish().
    bool searching() const { return round_.valid(); }
    // Takes the outcome of a search that has ended, without waiting: true when the atlas now has new glyphs (its
    // pixels then wait to be uploaded), false when no search has ended or it found nothing. Fails when the new atlas
    // could not be built: the characters of that search stay U+FFFD, the atlas as it was.
    std::expected<bool, std::string> finish();
    // A search of the waiting characters whatever the pause, waited for, and its outcome (as finish()).
    std::expected<bool, std::string> supply();

    // The fonts added so far, each with the characters it serves.
    std::span<const AddedGlyphs> added() const { return added_; }
    // The characters no installed font covers.
    const std::unordered_set<char32_t>& uncovered() const { return uncovered_; }
    // How many characters were added so far.
    std::size_t added_count() const { return added_count_; }

    // What one search found, built on its own thread.
    struct Round {
        std::vector<char32_t> searched;
        std::vector<AddedGlyphs> added;     // every font added, this search's characters included
        std::vector<char32_t> uncovered;    // this search's characters that no font covers
        float scale = 1.f;                  // the atlas's pixels per point
        std::unique_ptr<ImFontAtlas> atlas; // built with `added`; none when nothing was found or the build failed
        std::string error;                  // why the build failed
    };

private:
    GlyphBudget budget_;
    std::optional<std::chrono::steady_clock::time_point> last_search_; // none before the first search
    std::size_t added_count_ = 0;
    ImFontAtlas* atlas_ = nullptr;
    float scale_ = 1.f;
    std::optional<float> new_scale_; // asked for by rescale(), not yet begun
    std::function<void()> done_;
    std::vector<char32_t> waiting_;
    std::vector<char32_t> searching_; // the characters of the search running
    std::future<Round> round_;
    std::unordered_set<char32_t> uncovered_;
    std::vector<AddedGlyphs> added_;
};
