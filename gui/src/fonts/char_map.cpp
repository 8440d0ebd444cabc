#include "fonts/char_map.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// Big-endian numbers of the font data; reads past the end give 0.
std::uint32_t read_be(std::span<const char> data, std::size_t offset, std::size_t bytes) {
    if (offset > data.size() || data.size() - offset < bytes)
        return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    return value;
}
std::uint32_t u16(std::span<const char> data, std::size_t offset) {
    return read_be(data, offset, 2);
}
std::uint32_t u32(std::span<const char> data, std::size_t offset) {
    return read_be(data, offset, 4);
}

constexpr std::size_t kTableRecords = 12; // after the offset table's version and counts
constexpr std::size_t kTableRecordSize = 16;

// The position of the table record with this tag, when the data is a single font that has one.
std::optional<std::size_t> table_record(std::span<const char> data, const char (&tag)[5]) {
    const std::uint32_t version = u32(data, 0);
    if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565 /* true */)
        return std::nullopt;
    const std::uint32_t count = u16(data, 4);
    const std::uint32_t wanted = u32(std::span<const char>(tag, 4), 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t record = kTableRecords + i * kTableRecordSize;
        if (u32(data, record) == wanted && record + kTableRecordSize <= data.size())
            return record;
    }
    return std::nullopt;
}

// A Unicode subtable of the character map: format 12 covers every plane, format 4 the first one.
struct Subtables {
    std::size_t full = 0, basic = 0; // positions in the data; 0 when absent
};

Subtables unicode_subtables(std::span<const char> data) {
    Subtables found;
    const auto record = table_record(data, "cmap");
    if (!record)
        return found;
    const std::size_t cmap = u32(data, *record + 8);
    const std::uint32_t count = u16(data, cmap + 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t encoding = cmap + 4 + i * 8;
        const std::uint32_t platform = u16(data, encoding), id = u16(data, encoding + 2);
        const bool unicode = platform == 0 || (platform == 3 && (id == 1 || id == 10));
        if (!unicode)
            continue;
        const std::size_t subtable = cmap + u32(data, encoding + 4);
        const std::uint32_t format = u16(data, subtable);
        if (format == 12 && !found.full)
            found.full = subtable;
        else if (format == 4 && !found.basic)
            found.basic = subtable;
    }
    return found;
}

// Format 12: groups of consecutive code points drawn by consecutive glyphs, sorted.
std::uint32_t glyph_in_groups(std::span<const char> data, std::size_t subtable, char32_t code_point) {
    std::uint32_t low = 0, high = u32(data, subtable + 12);
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        const std::size_t group = subtable + 16 + std::size_t{middle} * 12;
        const std::uint32_t start = u32(data, group), end = u32(data, group + 4);
        if (end < start)
            return 0; // a broken map
        if (code_point < start)
            high = middle;
        else if (code_point > end)
            low = middle + 1;
        else
            return u32(data, group + 8) + (code_point - start);
    }
    return 0;
}

// Format 4: segments of the first plane, each with a delta or a list of glyphs.
std::uint32_t glyph_in_segments(std::span<const char> data, std::size_t subtable, char32_t code_point) {
    if (code_point > 0xFFFF)
        return 0;
    const std::uint32_t segments = u16(data, subtable + 6) / 2;
    const std::size_t ends = subtable + 14, starts = ends + segments * 2 + 2;
    const std::size_t deltas = starts + segments * 2, range_offsets = deltas + segments * 2;
    for (std::uint32_t i = 0; i < segments; ++i) {
        if (code_point > u16(data, ends + i * 2))
            continue;
        const std::uint32_t start = u16(data, starts + i * 2);
        if (code_point < start)
            return 0;
        const std::uint32_t delta = u16(data, deltas + i * 2);
        const std::size_t range_offset_at = range_offsets + i * 2;
        const std::uint32_t range_offset = u16(data, range_offset_at);
        if (range_offset == 0)
            return (code_point + delta) & 0xFFFF;
        const std::uint32_t glyph = u16(data, range_offset_at + range_offset + (code_point - start) * 2);
        return glyph == 0 ? 0 : (glyph + delta) & 0xFFFF;
    }
    return 0;
}

} // namespace

std::uint32_t glyph_index(std::span<const char> font, char32_t code_point) {
    const Subtables subtables = unicode_subtables(font);
    if (subtables.full)
        return glyph_in_groups(font, subtables.full, code_point);
    if (subtables.basic)
        return glyph_in_segments(font, subtables.basic, code_point);
    return 0;
}

std::expected<void, std::string> replace_char_map(std::span<char> font, std::span<const CharMapping> mappings) {
    const auto record = table_record(font, "cmap");
    if (!record)
        return std::unexpected(std::string("not a font with a character map"));

    struct Served {
        char32_t code_point;
        std::uint32_t glyph;
    };
    std::vector<Served> served;
    for (const CharMapping& mapping : mappings)
        if (const std::uint32_t glyph = glyph_index(font, mapping.source))
            served.push_back({mapping.served, glyph});
    std::ranges::sort(served, {}, &Served::code_point);
    served.erase(std::ranges::unique(served, {}, &Served::code_point).begin(), served.end());

    // One format 12 subtable (Windows, full Unicode): runs of code points drawn by consecutive glyphs.
    struct Group {
        std::uint32_t start, end, glyph;
    };
    std::vector<Group> groups;
    for (const Served& entry : served) {
        if (!groups.empty() && groups.back().end + 1 == entry.code_point &&
            groups.back().glyph + (groups.back().end - groups.back().start) + 1 == entry.glyph)
            ++groups.back().end;
        else
            groups.push_back({entry.code_point, entry.code_point, entry.glyph});
    }

    std::vector<char> table;
    auto put = [&table](std::uint32_t value, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
            table.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    put(0, 2);  // version
    put(1, 2);  // one encoding
    put(3, 2);  // Windows
    put(10, 2); // full Unicode
    put(12, 4); // the subtable follows
    const std::uint32_t subtable_length = 16 + static_cast<std::uint32_t>(groups.size()) * 12;
    put(12, 2); // format
    put(0, 2);
    put(subtable_length, 4);
    put(0, 4); // language
    put(static_cast<std::uint32_t>(groups.size()), 4);
    for (const Group& group : groups) {
        put(group.start, 4);
        put(group.end, 4);
        put(group.glyph, 4);
    }

    // The new map takes the place of the largest table that nothing reads once the glyphs are found: the
    // original map itself, the glyph names or the naming table. The file's size stays as it is.
    std::uint32_t offset = 0, room = 0;
    for (const auto& tag : {"cmap", "post", "name"}) {
        char name[5] = {};
        std::copy_n(tag, 4, name);
        const auto candidate = table_record(font, name);
        if (!candidate)
            continue;
        const std::uint32_t start = u32(font, *candidate + 8), length = u32(font, *candidate + 12);
        if (start <= font.size() && length <= font.size() - start && length > room) {
            offset = start;
            room = length;
        }
    }
    if (room < table.size())
        return std::unexpected(std::string("no room for a new character map"));
    std::ranges::copy(table, font.begin() + offset);
    auto patch = [&font](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            font[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    };
    patch(*record + 8, offset);
    patch(*record + 12, static_cast<std::uint32_t>(table.size()));
    return {};
}
