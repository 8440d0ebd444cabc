// Build-time tool: turns square PNG images of the program's icon into a C++ source file holding their pixels as
// 32-bit ARGB words (alpha in the top byte, not premultiplied), the layout of X11's _NET_WM_ICON and of SDL's
// ARGB8888 surfaces. The images are listed smallest first; each becomes one entry of window_icon_images().
// Usage: icon-pixels OUTPUT.cpp IMAGE.png...
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>
#include <vector>

namespace {

struct Image {
    int size = 0;
    std::vector<std::uint32_t> argb;
};

// The image's pixels as ARGB words, row after row; an error when it cannot be read or is not a square.
bool read_image(const char* path, Image& image) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
    if (!pixbuf) {
        std::fprintf(stderr, "icon-pixels: %s: %s\n", path, error ? error->message : "unreadable");
        if (error)
            g_error_free(error);
        return false;
    }
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (width != height || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) {
        std::fprintf(stderr, "icon-pixels: %s: not a square 8-bit RGB image\n", path);
        g_object_unref(pixbuf);
        return false;
    }
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.size = width;
    image.argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            const std::uint32_t a = alpha ? p[3] : 255u;
            image.argb.push_back(a << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
        }
    g_object_unref(pixbuf);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: icon-pixels OUTPUT.cpp IMAGE.png...\n");
        return 2;
    }
    std::vector<Image> images(static_cast<std::size_t>(argc - 2));
    for (int i = 2; i < argc; ++i)
        if (!read_image(argv[i], images[static_cast<std::size_t>(i - 2)]))
            return 1;
    std::ofstream out(argv[1]);
    out << "// Generated at build time by icon-pixels from the program's icon: do not edit.\n"
        << "#include \"shell/window_icon.hpp\"\n\n#include <array>\n#include <cstdint>\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < images.size(); ++i) {
        out << "constexpr std::uint32_t kIcon" << i << "[] = {";
        for (std::size_t p = 0; p < images[i].argb.size(); ++p) {
            if (p % 8 == 0)
                out << "\n   ";
            char word[16];
            std::snprintf(word, sizeof word, " 0x%08x,", static_cast<unsigned>(images[i].argb[p]));
            out << word;
        }
        out << "\n};\n\n";
    }
    out << "constexpr std::array<shell::IconImage, " << images.size() << "> kImages{{\n";
    for (std::size_t i = 0; i < images.size(); ++i)
        out << "    {" << images[i].size << ", kIcon" << i << "},\n";
    out << "}};\n\n} // namespace\n\nnamespace shell {\n\n"
        << "std::span<const IconImage> window_icon_images() {\n    return kImages;\n}\n\n} // namespace shell\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "icon-pixels: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
