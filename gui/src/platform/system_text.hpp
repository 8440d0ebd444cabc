#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Texts the operating system gives, in the forms the panel's messages use.

// The error's description in French: the system's own where it has a French locale with the C library's
// translations, else the panel's wording of the common errors, else the C library's English text.
std::string french_error_text(int error_number);

// That description with the number: "Fichier ou dossier introuvable (os error 2)".
std::string system_error_text(int error_number);

// The exit status inside "(code {})": "Some(N)" when the process exited, "None" when a signal ended it.
// Takes a wait status as waitpid returns it.
std::string exit_code_text(int wait_status);

bool is_valid_utf8(std::string_view bytes);

// One character of UTF-8 text: its code point and its size in bytes. An invalid sequence decodes as U+FFFD over
// the longest prefix of it that could have started a valid one (at least one byte), the way most decoders do.
struct Utf8Char {
    char32_t code;
    std::size_t length;
};
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

// The offset of the first byte that does not start a valid UTF-8 sequence, or nothing when the text is valid.
std::optional<size_t> first_invalid_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string display_text(std::string_view bytes);
