#pragma once

#include "platform/shared_library.hpp"

#include <fontconfig/fontconfig.h>

// The fontconfig functions the atlas and the glyph supply call. fontconfig (and FreeType, expat, libpng and brotli
// behind it) is opened at run time, the first time fonts are looked up: a start that takes its atlas from the cache
// file never loads it.
struct FontconfigFunctions {
    decltype(&::FcInitLoadConfigAndFonts) init_load_config_and_fonts = nullptr;
    decltype(&::FcConfigDestroy) config_destroy = nullptr;
    decltype(&::FcConfigSubstitute) config_substitute = nullptr;
    decltype(&::FcDefaultSubstitute) default_substitute = nullptr;
    decltype(&::FcNameParse) name_parse = nullptr;
    decltype(&::FcFontMatch) font_match = nullptr;
    decltype(&::FcFontSort) font_sort = nullptr;
    decltype(&::FcFontSetDestroy) font_set_destroy = nullptr;
    decltype(&::FcPatternDestroy) pattern_destroy = nullptr;
    decltype(&::FcPatternGetString) pattern_get_string = nullptr;
    decltype(&::FcPatternGetBool) pattern_get_bool = nullptr;
    decltype(&::FcPatternGetInteger) pattern_get_integer = nullptr;
    decltype(&::FcPatternGetCharSet) pattern_get_char_set = nullptr;
    decltype(&::FcCharSetHasChar) char_set_has_char = nullptr;
    decltype(&::FcStrCmpIgnoreCase) str_cmp_ignore_case = nullptr;

    template <typename Find> void bind(Find&& find) {
        find(init_load_config_and_fonts, "FcInitLoadConfigAndFonts");
        find(config_destroy, "FcConfigDestroy");
        find(config_substitute, "FcConfigSubstitute");
        find(default_substitute, "FcDefaultSubstitute");
        find(name_parse, "FcNameParse");
        find(font_match, "FcFontMatch");
        find(font_sort, "FcFontSort");
        find(font_set_destroy, "FcFontSetDestroy");
        find(pattern_destroy, "FcPatternDestroy");
        find(pattern_get_string, "FcPatternGetString");
        find(pattern_get_bool, "FcPatternGetBool");
        find(pattern_get_integer, "FcPatternGetInteger");
        find(pattern_get_char_set, "FcPatternGetCharSet");
        find(char_set_has_char, "FcCharSetHasChar");
        find(str_cmp_ignore_case, "FcStrCmpIgnoreCase");
    }
};

// fontconfig's functions, the library opened at the first call (from any thread) and kept loaded; null when it
// cannot be opened or lacks one of them, `failure` (when given) then saying why.
const FontconfigFunctions* fontconfig(std::string* failure = nullptr);
