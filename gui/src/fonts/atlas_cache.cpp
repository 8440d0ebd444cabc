/*
 * Saves a built Dear ImGui font atlas to a cache file and restores it on a later start. The file
 * holds, in order: the program key, the scale, the font files with their identities, a
 * size-prefixed atlas part (texture fields, custom rects, fonts, glyphs, then the one-byte
 * pixels), and finally a checksum of everything before it. atlas_cache_bytes writes this layout
 * through Writer. read_atlas_cache checks the key, the checksum, the font identities and the atlas
 * size, and keeps the file mapped. load_cached_atlas then reads the atlas part through Reader in
 * the same field order, so writer and reader must change together.
 */
#include "fonts/atlas_cache.hpp"

#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/user_paths.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <imgui.h>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>

namespace {

constexpr char kMagic[8] = {'V', 'X', 'A', 'T', 'L', 'A', 'S', '1'};
// Written as it is in memory: a file from a machine of another byte order or layout reads as another key.
constexpr std::uint32_t kLayout = 0x01020304u ^ (sizeof(ImFontGlyph) << 8) ^ (sizeof(ImWchar) << 16);
// Bounds of what a cache file may describe, far above what the panel builds: a damaged count is never allocated.
constexpr std::int32_t kMostTexels = 16384;
// Each cap is checked on reading before the count it limits drives a loop or an allocation. For
// example, a file count of 17 rejects the whole file.
constexpr std::uint32_t kMostFonts = 64, kMostGlyphs = 0xFFFE, kMostRects = 256, kMostFiles = 16, kMostPath = 4096;

// What identifies a file's content without reading it.
struct FileIdentity {
    // Compared as a whole: two identities are equal only when all five fields match.
    std::uint64_t device = 0, inode = 0, size = 0, seconds = 0, nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Only a regular file has an identity. A missing path, a failed stat or a directory gives nothing,
// which atlas_cache_bytes treats as uncacheable and read_atlas_cache as a stale key.
std::optional<FileIdentity> identity_of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// A hash of the whole file but its last eight bytes, eight bytes at a time: damage anywhere shows.
std::uint64_t checksum(std::string_view bytes) {
    // The length is mixed into the seed before any byte. Whole words are folded first, then any
    // remaining bytes, fewer than eight, one at a time.
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        hash = (hash ^ word) * 0x100000001B3ull;
        hash ^= hash >> 29;
    }
    for (; i < bytes.size(); ++i)
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ull;
    return hash;
}

class Writer {
public:
    // Copies the value's bytes as they lie in memory, in this machine's byte order. Reader::get
    // copies them back the same way, which is why kLayout is part of the key.
    template <typename T> void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    void put_bytes(const void* bytes, std::size_t size) { out_.append(static_cast<const char*>(bytes), size); }
    // A 32-bit length, then the bytes with no terminator: the form get_text reads back.
    void put_text(std::string_view text) {
        put(static_cast<std::uint32_t>(text.size()));
        out_.append(text);
    }
    void put_identity(const FileIdentity& id) {
        put(id.device);
        put(id.inode);
        put(id.size);
        put(id.seconds);
        put(id.nanoseconds);
    }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Reads what Writer wrote; every read past the end fails the whole read.
class Reader {
public:
    explicit Reader(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
    template <typename T> bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        // Written as a subtraction so that it cannot overflow, given that at_ starts within the
        // bytes, as it does for every caller here.
        if (bytes_.size() - at_ < sizeof(T))
            return false;
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool get_text(std::string& text, std::uint32_t most) {
        std::uint32_t size = 0;
        // The length is checked against the cap and against what is left before anything is
        // copied, so a damaged length never reads past the end.
        if (!get(size) || size > most || bytes_.size() - at_ < size)
            return false;
        text.assign(bytes_.data() + at_, size);
        at_ += size;
        return true;
    }
    bool get_identity(FileIdentity& id) {
        return get(id.device) && get(id.inode) && get(id.size) && get(id.seconds) && get(id.nanoseconds);
    }
    // The next `size` bytes, or null when fewer are left.
    const char* take(std::size_t size) {
        if (bytes_.size() - at_ < size)
            return nullptr;
        const char* start = bytes_.data() + at_;
        at_ += size;
        return start;
    }
    std::size_t at() const { return at_; }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::string_view bytes_;
    std::size_t at_;
};

// The key's first part, which depends on nothing but this program: its executable, ImGui's version and the tables.
void put_program_key(Writer& out, std::uint64_t tables) {
    // read_atlas_cache builds these same bytes again and compares them as the file's prefix, so
    // this function alone defines the key's first part.
    out.put_bytes(kMagic, sizeof kMagic);
    out.put(kLayout);
    out.put(static_cast<std::uint32_t>(IMGUI_VERSION_NUM));
    out.put(tables);
    out.put_identity(identity_of("/proc/self/exe").value_or(FileIdentity{}));
}

} // namespace

std::optional<std::filesystem::path> atlas_cache_path() {
    const auto home = user_cache_home();
    if (!home)
        return std::nullopt;
    return *home / "vexora-panel" / "atlas";
}

std::string atlas_cache_bytes(const ImFontAtlas& atlas, float scale, std::span<const std::string> font_files,
                              std::uint64_t tables) {
    // An atlas without its one-byte pixels, or with an empty texture, gives an empty result:
    // nothing to write.
    if (!atlas.TexPixelsAlpha8 || atlas.TexWidth <= 0 || atlas.TexHeight <= 0)
        return {};
    Writer out;
    put_program_key(out, tables);
    out.put(scale);
    out.put(static_cast<std::uint32_t>(font_files.size()));
    for (const std::string& file : font_files) {
        const auto id = identity_of(file.c_str());
        // A font file that can no longer be stat'd empties the whole result, because a later read
        // could not check it.
        if (!id)
            return {};
        out.put_text(file);
        out.put_identity(*id);
    }
    // atlas_start is the offset just past the size field. The size stored there counts from this
    // point to the end of the pixels, which read_atlas_cache compares with what is left before the
    // checksum.
    const std::size_t atlas_start = out.bytes().size() + sizeof(std::uint64_t);
    out.put(std::uint64_t{0}); // the atlas part's size, filled in below

    out.put(atlas.TexWidth);
    out.put(atlas.TexHeight);
    out.put(atlas.TexGlyphPadding);
    out.put(atlas.PackIdMouseCursors);
    out.put(atlas.PackIdLines);
    out.put(static_cast<std::uint32_t>(atlas.Flags));
    out.put(atlas.TexUvScale);
    out.put(atlas.TexUvWhitePixel);
    out.put(static_cast<std::uint32_t>(std::size(atlas.TexUvLines)));
    for (const ImVec4& uv : atlas.TexUvLines)
        out.put(uv);
    out.put(static_cast<std::uint32_t>(atlas.CustomRects.Size));
    for (const ImFontAtlasCustomRect& rect : atlas.CustomRects) {
        if (rect.Font)
            return {}; // a glyph of a font's own: not something this cache restores
        out.put(rect.Width);
        out.put(rect.Height);
        out.put(rect.X);
        out.put(rect.Y);
        out.put(rect.GlyphID);
        out.put(rect.GlyphAdvanceX);
        out.put(rect.GlyphOffset);
    }
    out.put(static_cast<std::uint32_t>(atlas.Fonts.Size));
    for (const ImFont* font : atlas.Fonts) {
        out.put(font->FontSize);
        out.put(font->Scale);
        out.put(font->Ascent);
        out.put(font->Descent);
        out.put(static_cast<std::uint32_t>(font->FallbackChar));
        out.put(static_cast<std::uint32_t>(font->EllipsisChar));
        out.put(font->MetricsTotalSurface);
        out.put(static_cast<std::uint32_t>(font->Glyphs.Size));
        for (const ImFontGlyph& glyph : font->Glyphs) {
            // The codepoint shares one word with the two flags: bits 0–29 hold the codepoint, bit
            // 30 Visible and bit 31 Colored. For example, a visible, uncoloured 'A' (65) packs as
            // 65 | 1<<30 = 0x40000041.
            out.put(static_cast<std::uint32_t>(glyph.Codepoint | (glyph.Visible << 30) | (glyph.Colored << 31)));
            for (float value :
                 {glyph.AdvanceX, glyph.X0, glyph.Y0, glyph.X1, glyph.Y1, glyph.U0, glyph.V0, glyph.U1, glyph.V1})
                out.put(value);
        }
    }
    out.put_bytes(atlas.TexPixelsAlpha8,
                  static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight));
    const std::uint64_t atlas_size = out.bytes().size() - atlas_start;
    // Patches the real size into the eight bytes reserved just before atlas_start.
    std::memcpy(out.bytes().data() + atlas_start - sizeof atlas_size, &atlas_size, sizeof atlas_size);
    // The checksum covers every byte before it, key included, and becomes the file's last eight
    // bytes.
    out.put(checksum(out.bytes()));
    return std::move(out.bytes());
}

std::optional<CachedAtlas> read_atlas_cache(const std::filesystem::path& path, std::uint64_t tables) {
    auto file = MappedFile::open(path);
    if (!file)
        return std::nullopt;
    const std::string_view bytes(file->bytes().data(), file->bytes().size());
    Writer key;
    put_program_key(key, tables);
    const std::string& program = key.bytes();
    // The file must hold at least the key and a checksum, and must begin with the key this run
    // builds. A different executable, ImGui version or tables fingerprint is therefore rejected
    // before anything is hashed.
    if (bytes.size() < program.size() + sizeof(std::uint64_t) || !bytes.starts_with(program))
        return std::nullopt;
    // Everything but the trailing checksum, which is exactly what atlas_cache_bytes hashed.
    const std::string_view content = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + content.size(), sizeof stored);
    if (stored != checksum(content))
        return std::nullopt;

    // Reading resumes just past the program key, with the checksum outside the reader's bytes.
    Reader in(content, program.size());
    CachedAtlas cached;
    std::uint32_t files = 0;
    if (!in.get(cached.scale) || !in.get(files) || files > kMostFiles)
        return std::nullopt;
    for (std::uint32_t i = 0; i < files; ++i) {
        std::string file;
        FileIdentity recorded;
        // Each font file must still have the identity recorded when the cache was saved, so a font
        // changed since makes the cache stale. The paths are only compared, never kept.
        if (!in.get_text(file, kMostPath) || !in.get_identity(recorded) || identity_of(file.c_str()) != recorded)
            return std::nullopt;
    }
    std::uint64_t atlas_size = 0;
    // The recorded size must equal exactly what remains, so a part that is shorter or longer than
    // it claims rejects the file.
    if (!in.get(atlas_size) || atlas_size != in.left())
        return std::nullopt;
    // load_cached_atlas starts reading the mapped bytes at this offset; the mapping itself moves
    // into the result.
    cached.atlas_offset = in.at();
    cached.file = std::move(*file);
    return cached;
}

bool load_cached_atlas(ImFontAtlas& atlas, const CachedAtlas& cached, float scale) {
    // Cleared first, so a scale mismatch or a failed read leaves an empty atlas rather than a mix
    // of old and cached content.
    atlas.Clear();
    if (cached.scale != scale)
        return false;
    const std::span<char> bytes = cached.file.bytes();
    // The reader ends before the trailing checksum, so the pixel check below sees only the atlas
    // part.
    Reader in(std::string_view(bytes.data(), bytes.size() - sizeof(std::uint64_t)), cached.atlas_offset);
    const auto fail = [&atlas] {
        atlas.Clear();
        return false;
    };
    std::uint32_t flags = 0, lines = 0, rects = 0, fonts = 0;
    if (!in.get(atlas.TexWidth) || !in.get(atlas.TexHeight) || !in.get(atlas.TexGlyphPadding) ||
        !in.get(atlas.PackIdMouseCursors) || !in.get(atlas.PackIdLines) || !in.get(flags) ||
        !in.get(atlas.TexUvScale) || !in.get(atlas.TexUvWhitePixel) || !in.get(lines) ||
        lines != std::size(atlas.TexUvLines))
        return fail();
    atlas.Flags = static_cast<ImFontAtlasFlags>(flags);
    for (ImVec4& uv : atlas.TexUvLines)
        if (!in.get(uv))
            return fail();
    // Up to 16384 on a side, so the texel count computed below stays bounded before the pixel
    // buffer is allocated.
    if (atlas.TexWidth <= 0 || atlas.TexHeight <= 0 || atlas.TexWidth > kMostTexels || atlas.TexHeight > kMostTexels)
        return fail();
    if (!in.get(rects) || rects > kMostRects)
        return fail();
    for (std::uint32_t i = 0; i < rects; ++i) {
        ImFontAtlasCustomRect rect;
        if (!in.get(rect.Width) || !in.get(rect.Height) || !in.get(rect.X) || !in.get(rect.Y) ||
            !in.get(rect.GlyphID) || !in.get(rect.GlyphAdvanceX) || !in.get(rect.GlyphOffset))
            return fail();
        atlas.CustomRects.push_back(rect);
    }
    // Pack ids index CustomRects. A negative id means none; any other must be below the rect
    // count. With 2 rects, ids 0 and 1 pass and 2 fails.
    if ((atlas.PackIdMouseCursors >= 0 && static_cast<std::uint32_t>(atlas.PackIdMouseCursors) >= rects) ||
        (atlas.PackIdLines >= 0 && static_cast<std::uint32_t>(atlas.PackIdLines) >= rects))
        return fail();
    if (!in.get(fonts) || fonts == 0 || fonts > kMostFonts)
        return fail();
    for (std::uint32_t f = 0; f < fonts; ++f) {
        // Each font is pushed onto atlas.Fonts as soon as it is allocated, so fail()'s Clear
        // releases it even when its fields then fail to read.
        ImFont* font = IM_NEW(ImFont);
        atlas.Fonts.push_back(font);
        font->ContainerAtlas = &atlas;
        std::uint32_t fallback = 0, ellipsis = 0, glyphs = 0;
        // Zero glyphs is refused. The one ellipsis value above the codepoint maximum that is let
        // through is (ImWchar)-1, as the writer widened it.
        if (!in.get(font->FontSize) || !in.get(font->Scale) || !in.get(font->Ascent) || !in.get(font->Descent) ||
            !in.get(fallback) || !in.get(ellipsis) || !in.get(font->MetricsTotalSurface) || !in.get(glyphs) ||
            glyphs == 0 || glyphs > kMostGlyphs || fallback > IM_UNICODE_CODEPOINT_MAX ||
            (ellipsis > IM_UNICODE_CODEPOINT_MAX && ellipsis != static_cast<ImWchar>(-1)))
            return fail();
        font->FallbackChar = static_cast<ImWchar>(fallback);
        font->EllipsisChar = static_cast<ImWchar>(ellipsis);
        font->Glyphs.resize(static_cast<int>(glyphs));
        for (ImFontGlyph& glyph : font->Glyphs) {
            std::uint32_t packed = 0;
            if (!in.get(packed) || (packed & 0x3FFFFFFFu) > IM_UNICODE_CODEPOINT_MAX)
                return fail();
            // The low 30 bits must already be within the codepoint range, checked just above,
            // before they are stored.
            glyph.Codepoint = packed & 0x3FFFFFFFu;
            glyph.Visible = (packed >> 30) & 1u;
            glyph.Colored = (packed >> 31) & 1u;
            for (float* value : {&glyph.AdvanceX, &glyph.X0, &glyph.Y0, &glyph.X1, &glyph.Y1, &glyph.U0, &glyph.V0,
                                 &glyph.U1, &glyph.V1})
                if (!in.get(*value))
                    return fail();
        }
        // The saved MetricsTotalSurface is put back after BuildLookupTable, so the value from the
        // file is the one that remains.
        const int surface = font->MetricsTotalSurface;
        font->BuildLookupTable();
        font->MetricsTotalSurface = surface;
    }
    const std::size_t texels = static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight);
    // The pixels must be exactly the rest of the atlas part, one byte per texel. For example, a
    // 1024×512 atlas needs 524288 bytes left, no more and no fewer.
    const char* pixels = in.left() == texels ? in.take(texels) : nullptr;
    if (!pixels)
        return fail();
    // White texels of the saved coverage, as GetTexDataAsRGBA32 would make them from a one-byte copy.
    auto* rgba = static_cast<unsigned int*>(IM_ALLOC(texels * sizeof(unsigned int)));
    // Each saved coverage byte becomes the alpha of a white pixel.
    for (std::size_t i = 0; i < texels; ++i)
        rgba[i] = IM_COL32(255, 255, 255, static_cast<unsigned char>(pixels[i]));
    // The atlas takes the buffer allocated with IM_ALLOC. TexReady marks it as already built, with
    // no Alpha8 copy.
    atlas.TexPixelsRGBA32 = rgba;
    atlas.TexReady = true;
    return true;
}

std::optional<std::string> write_atlas_cache(const std::filesystem::path& path, const std::string& bytes) {
    // The folder is made owner-only (0700), while the file itself is written 0644.
    if (auto made = make_directories(path.parent_path(), 0700); !made)
        return failure_text(made.error());
    remove_stale_temporaries(path);
    if (auto written = write_file_atomically(path, bytes, 0644); !written)
        return failure_text(written.error());
    return std::nullopt;
}
