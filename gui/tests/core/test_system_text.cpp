// The UTF-8 helpers every part of the panel decodes text with.
#include "platform/system_text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(Utf8, DecodesEachCharacterOrReplacesTheInvalidPrefix) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Utf8Char> expected;
    } cases[] = {
        {"ASCII", "Ab", {{U'A', 1}, {U'b', 1}}},
        {"two, three and four bytes", "é€📂", {{0xE9, 2}, {0x20AC, 3}, {0x1F4C2, 4}}},
        {"lone continuation byte",
         "\x80"
         "a",
         {{0xFFFD, 1}, {U'a', 1}}},
        {"truncated three-byte sequence", "\xE2\x82", {{0xFFFD, 2}}},
        {"overlong form", "\xC0\xAF", {{0xFFFD, 1}, {0xFFFD, 1}}},
        {"surrogate", "\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<Utf8Char> got;
        for (std::size_t at = 0; at < c.text.size();) {
            got.push_back(decode_utf8(c.text, at));
            at += got.back().length;
        }
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, c.expected[i].code) << c.name << " #" << i;
            EXPECT_EQ(got[i].length, c.expected[i].length) << c.name << " #" << i;
        }
        // Shown, the text is valid UTF-8 with a U+FFFD wherever it was not.
        EXPECT_TRUE(is_valid_utf8(display_text(c.text))) << c.name;
        const bool replaced = display_text(c.text).find("\xEF\xBF\xBD") != std::string::npos;
        EXPECT_EQ(replaced, !is_valid_utf8(c.text)) << c.name;
    }
}
