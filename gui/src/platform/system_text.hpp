#pragma once

#include "platform/failure.hpp"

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

// A failure as the panel's messages say it: the system error text ("Est un dossier (os error 21)"), or what the
// path names ("ce n'est pas un fichier ordinaire (tube nommé)"), or the size refused ("fichier trop grand (N octets,
// au plus M)"). Neither the call nor the object is in it: the message around it names the object its own way. A
// program that ran and failed is the exception: "systemctl a échoué (code Some(1))" names it.
std::string failure_text(const Failure& failure);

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

// At most `most` characters of the text, the cut marked with "…"; the cut falls between two UTF-8 characters.
std::string cut_text(std::string_view text, std::size_t most);

// What a control character becomes where text is shown: line breaks kept (a log's lines) or turned into spaces
// (a one-line text).
enum class LineBreaks { Keep, AsSpaces };

// Text from outside made safe to draw: invalid UTF-8, NUL, ESC and the other control characters (C0, DEL, C1)
// become U+FFFD, except the tab, which becomes a space, and the line breaks (LF, CR, VT, FF, NEL, U+2028,
// U+2029), which become spaces, or stay with LineBreaks::Keep (LF only; the others still become spaces).
std::string printable_text(std::string_view bytes, LineBreaks breaks);

// The longest message the message bar shows, in characters.
inline constexpr std::size_t kMessageMostCharacters = 500;

// A message as the message bar shows it: a longer one than kMessageMostCharacters is cut with "…", and then
// written whole on standard error, so nothing of it is lost.
std::string message_for_bar(std::string text);
