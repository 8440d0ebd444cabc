/*
 * Turns the desktop's scale hints into one factor: GDK_SCALE first, then the Wayland output scale,
 * then Xft.dpi from the X resources. Each candidate goes through usable, which refuses values out
 * of range and snaps the rest to quarters. Text values go through parse_number, which trims blanks
 * and requires the whole text to be one finite number.
 */
#include "platform/display_scale.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::optional<float> parse_number(std::string_view text) {
    text = trim(text);
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "2x" makes the whole value unreadable, rather than keeping its leading
    // digits.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A factor in range, rounded to a quarter; nothing when out of range.
std::optional<float> usable(std::optional<float> factor) {
    // The eighth of slack admits values that round into range: 0.9 becomes 1 and 4.1 becomes 4,
    // while 0.8 is refused. A NaN fails the >= test.
    if (!factor || !(*factor >= kMinScale - 0.125f) || *factor > kMaxScale + 0.125f)
        return std::nullopt;
    return std::clamp(std::round(*factor * 4.f) / 4.f, kMinScale, kMaxScale);
}

} // namespace

std::optional<float> xft_dpi(std::string_view resources) {
    while (!resources.empty()) {
        const size_t end = resources.find('\n');
        std::string_view line = trim(resources.substr(0, end));
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        constexpr std::string_view key = "Xft.dpi";
        if (!line.starts_with(key))
            continue;
        line = trim(line.substr(key.size()));
        if (!line.starts_with(':'))
            continue;
        if (auto dpi = parse_number(line.substr(1)); dpi && *dpi > 0)
            return dpi;
        // The first Xft.dpi entry decides: an unreadable or non-positive value ends the search
        // instead of trying later lines.
        return std::nullopt;
    }
    return std::nullopt;
}

float display_scale(const ScaleSources& sources) {
    // GTK 3 takes GDK_SCALE as a whole number only.
    if (sources.gdk_scale)
        if (auto value = parse_number(*sources.gdk_scale); value && *value == std::floor(*value))
            if (auto factor = usable(value))
                return *factor;
    if (auto factor = usable(sources.wayland_output_scale))
        return *factor;
    if (sources.x_resources)
        if (auto dpi = xft_dpi(*sources.x_resources))
            if (auto factor = usable(*dpi / 96.f))
                return *factor;
    return 1.f;
}
