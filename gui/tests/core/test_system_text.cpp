// The UTF-8 helpers every part of the panel decodes text with.
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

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

// System errors are said in French: the system's own text where it has a French locale (one is compiled into a
// scratch LOCPATH here), else the panel's wording of the common errors; always with "(os error N)".
TEST(SystemErrorText, FrenchFromTheSystemOrThePanelsOwnWords) {
    const struct {
        int number;
        std::vector<std::string> system; // the C library's French (its wording changed between glibc releases)
        const char* own;                 // the panel's, without a French locale
    } cases[] = {
        {ENOENT,
         {"Aucun fichier ou dossier de ce type", "Aucun fichier ou dossier de ce nom"},
         "Fichier ou dossier introuvable"},
        {EACCES, {"Permission non accordée"}, "Permission refusée"},
        {EROFS, {"Système de fichiers accessible en lecture seulement"}, "Système de fichiers en lecture seule"},
        {EADDRINUSE, {"Adresse déjà utilisée"}, "Adresse déjà utilisée"},
    };
    TempDir locales;
    const auto made =
        run_command("localedef", {"-i", "fr_FR", "-f", "UTF-8", (locales.path() / "fr_FR.UTF-8").string()});
    ASSERT_TRUE(made && WIFEXITED(*made) && WEXITSTATUS(*made) == 0) << "localedef failed";
    TempDir empty;
    // Each text is asked in a child with LOCPATH set there: the C library keeps what it allocates for a locale found
    // through LOCPATH, which the leak checker would count.
    const auto error_text = [](const fs::path& locpath, int number) {
        return run_in_child([&] {
            ::setenv("LOCPATH", locpath.c_str(), 1);
            return system_error_text(number);
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const std::string number = " (os error " + std::to_string(c.number) + ")";
        const std::string french = error_text(locales.path(), c.number);
        EXPECT_TRUE(std::any_of(c.system.begin(), c.system.end(), [&](const std::string& wording) {
            return french == wording + number;
        })) << french;
        // No locale at all where the C library looks: a machine without French.
        EXPECT_EQ(error_text(empty.path(), c.number), c.own + number);
    }
    // An error the panel has no words for keeps the C library's English, never the process locale's.
    EXPECT_EQ(error_text(empty.path(), EL2HLT), "Level 2 halted (os error 51)");
}
