/*
 * Turns error numbers, failures and raw bytes into the French, valid UTF-8 text that the panel's
 * messages show. Error texts come from a French system locale that has translations, else from a
 * fixed table, else from the C library in English, and failure_text builds on them. The UTF-8
 * functions share two helpers: one measures a valid sequence, the other how much of an invalid one
 * to replace. Because of this, validation, decoding, display_text and printable_text all step over
 * the same bytes. cut_text and message_for_bar bound a message's length for the message bar.
 */
#include "platform/system_text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <netdb.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The panel's own French for the errors its messages meet, where the system has no French locale.
struct FrenchError {
    int number;
    const char* text;
};
// Consulted only after the system gave no French text; an error not listed here falls through to
// the C library's English.
constexpr FrenchError kFrenchErrors[] = {
    {EPERM, "Opération non permise"},
    {ENOENT, "Fichier ou dossier introuvable"},
    {ESRCH, "Processus introuvable"},
    {EINTR, "Appel interrompu"},
    {EIO, "Erreur d'entrée-sortie"},
    {ENXIO, "Périphérique ou adresse inexistant"},
    {ENOEXEC, "Format de programme non reconnu"},
    {EBADF, "Descripteur de fichier invalide"},
    {ECHILD, "Aucun processus enfant"},
    {EAGAIN, "Ressource momentanément indisponible"},
    {ENOMEM, "Mémoire insuffisante"},
    {EACCES, "Permission refusée"},
    {EBUSY, "Périphérique ou ressource occupé"},
    {EEXIST, "Le fichier existe déjà"},
    {ENODEV, "Périphérique introuvable"},
    {ENOTDIR, "N'est pas un dossier"},
    {EISDIR, "Est un dossier"},
    {EINVAL, "Argument invalide"},
    {EMFILE, "Trop de fichiers ouverts"},
    {ETXTBSY, "Programme en cours d'écriture"},
    {EFBIG, "Fichier trop volumineux"},
    {ENOSPC, "Plus de place sur le disque"},
    {EROFS, "Système de fichiers en lecture seule"},
    {ENAMETOOLONG, "Nom de fichier trop long"},
    {ELOOP, "Trop de liens symboliques"},
    {EADDRINUSE, "Adresse déjà utilisée"},
    {ENETUNREACH, "Réseau injoignable"},
    {ECONNREFUSED, "Connexion refusée"},
    {ETIMEDOUT, "Délai d'attente dépassé"},
    {EHOSTUNREACH, "Hôte injoignable"},
    {EDQUOT, "Quota de disque dépassé"},
};

// The system's French text for the error, when it has a French locale whose messages are translated; asked
// afresh each time (errors are rare), so a locale added meanwhile counts.
std::optional<std::string> system_french_text(int error_number) {
    static const char* const kNames[] = {"fr_FR.UTF-8", "fr_FR.utf8",  "fr_BE.UTF-8",
                                         "fr_CA.UTF-8", "fr_CH.UTF-8", "fr_LU.UTF-8"};
    // The untranslated text that each French candidate is compared with.
    const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    if (!c_locale)
        return std::nullopt;
    std::optional<std::string> text;
    for (const char* name : kNames) {
        const locale_t french = ::newlocale(LC_ALL_MASK, name, nullptr);
        if (!french)
            continue;
        const std::string translated = ::strerror_l(error_number, french);
        // A locale without the C library's French catalogue answers in English.
        if (translated != ::strerror_l(error_number, c_locale))
            text = translated;
        ::freelocale(french);
        // The first locale the system has decides, even when its text turned out untranslated:
        // later names are not tried.
        break;
    }
    ::freelocale(c_locale);
    return text;
}

} // namespace

std::string french_error_text(int error_number) {
    if (std::optional<std::string> text = system_french_text(error_number))
        return *text;
    for (const FrenchError& known : kFrenchErrors)
        if (known.number == error_number)
            return known.text;
    // Any other: the C library's own English text, never the process locale's (the file dialog sets it).
    const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // Without a C locale object, std::strerror answers, in whatever locale the process has set.
    std::string text = c_locale ? ::strerror_l(error_number, c_locale) : std::strerror(error_number);
    if (c_locale)
        ::freelocale(c_locale);
    return text;
}

std::string system_error_text(int error_number) {
    return french_error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// What a path names when it is not a regular file, in the words of the panel's messages.
std::string file_type_text(mode_t file_type) {
    // Masking with S_IFMT lets a caller pass a whole st_mode, permission bits included.
    switch (file_type & S_IFMT) {
    case S_IFIFO:
        return "tube nommé";
    case S_IFDIR:
        return "répertoire";
    case S_IFCHR:
        return "périphérique caractère";
    case S_IFBLK:
        return "périphérique bloc";
    case S_IFSOCK:
        return "socket";
    default:
        return "fichier spécial";
    }
}

} // namespace

std::string failure_text(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::System:
        // System failures leave the switch and take the error number's text at the end.
        break;
    case Failure::Kind::NotRegular:
        return "ce n'est pas un fichier ordinaire (" + file_type_text(failure.file_type) + ")";
    case Failure::Kind::TooBig:
        return "fichier trop grand (" + std::to_string(failure.size) + " octets, au plus " +
               std::to_string(failure.most) + ")";
    case Failure::Kind::NoHome:
        return "aucun répertoire de configuration : ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu, et la base des "
               "utilisateurs ne donne pas de répertoire personnel";
    case Failure::Kind::Exited:
        return std::string(failure.call) + " a échoué (code " + exit_code_text(failure.wait_status) + ")";
    case Failure::Kind::NoThread:
        return "aucun fil d'exécution n'a pu être lancé";
    case Failure::Kind::BadAnswer:
        return "réponse invalide";
    case Failure::Kind::Lookup:
        // Here `error` holds a getaddrinfo code, read with gai_strerror; display_text makes that
        // text valid UTF-8 before it joins the message.
        switch (failure.error) {
        case EAI_NONAME:
        case EAI_NODATA:
            return "ce nom n'existe pas";
        case EAI_AGAIN:
            return "le serveur de noms ne répond pas";
        default:
            return "échec de la recherche du nom (" + display_text(::gai_strerror(failure.error)) + ")";
        }
    }
    return system_error_text(failure.error);
}

std::string exit_code_text(int wait_status) {
    // A process ended by a signal, or any status for which WIFEXITED is false, gives "None".
    if (WIFEXITED(wait_status))
        return "Some(" + std::to_string(WEXITSTATUS(wait_status)) + ")";
    return "None";
}

namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view bytes, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    // Precondition: i < bytes.size(). Lead bytes C0, C1 and F5 to FF, and lone continuation bytes
    // 80 to BF, start nothing valid and give 0.
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // low and high bound the second byte only, which rejects overlong and out-of-range forms: E0
    // 80 80 fails because 80 is below A0, ED A0 80 would be a surrogate, and F4 90 80 80 would
    // pass U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid, for example E2 82 as the last two
    // bytes.
    if (i + length > bytes.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

// Length of the longest prefix of an invalid sequence that could start a valid one: it is replaced by
// one U+FFFD as a whole, the way most decoders do.
size_t invalid_prefix_length(std::string_view bytes, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // The length the lead byte announces; the loop then stops at the first byte that could not
    // continue it. Example: E2 82 41 gives 2, so one U+FFFD replaces E2 82 and 41 is read afresh.
    // E0 80 gives 1, since 80 is below E0's range, and the 80 then gets its own U+FFFD.
    size_t expected = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    size_t n = 1;
    while (n < expected && i + n < bytes.size()) {
        const unsigned char next = static_cast<unsigned char>(bytes[i + n]);
        if (next < 0x80 || next > 0xBF)
            break;
        if (n == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ||
                       (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F)))
            break;
        ++n;
    }
    return n;
}

} // namespace

std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence_length(bytes, i);
        if (n == 0)
            return i;
        i += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
    return !first_invalid_utf8(bytes);
}

Utf8Char decode_utf8(std::string_view bytes, std::size_t at) {
    const size_t n = utf8_sequence_length(bytes, at);
    if (n == 0)
        return {0xFFFD, invalid_prefix_length(bytes, at)};
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The mask 0x7F >> n keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Example: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k)
        code = (code << 6) | (static_cast<unsigned char>(bytes[at + k]) & 0x3F);
    return {code, n};
}

std::string display_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // One replacement character stands for however many bytes invalid_prefix_length
            // covers.
            out.append("\xEF\xBF\xBD");
            i += invalid_prefix_length(bytes, i);
        }
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t most) {
    std::size_t characters = 0;
    // Every byte that is not a continuation (10xxxxxx) counts as a character start, with no check
    // that the text is valid UTF-8. The cut falls before the start of character most+1. Example:
    // most 2 on "abc" counts a and b; at c the count equals 2, and "ab…" is returned.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == most)
            return std::string(text.substr(0, i)) + "…";
    return std::string(text);
}

std::string printable_text(std::string_view bytes, LineBreaks breaks) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        // Line breaks are tested before the control range, so NEL (0x85), though a C1 character,
        // becomes a space, not U+FFFD.
        const bool line_break = c.code == '\n' || c.code == '\r' || c.code == '\v' || c.code == '\f' ||
                                c.code == 0x85 || c.code == 0x2028 || c.code == 0x2029;
        if (c.code == '\n' && breaks == LineBreaks::Keep)
            out += '\n';
        else if (line_break || c.code == '\t')
            out += ' ';
        else if (c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0) || c.code == 0xFFFD)
            out += "\xEF\xBF\xBD"; // an invalid sequence decodes as U+FFFD too
        else
            out.append(bytes.substr(i, c.length));
        // Advances by the decoded length, which for invalid bytes is the replaced prefix; that
        // length is at least one, so the loop always moves on.
        i += c.length;
    }
    return out;
}

std::string message_for_bar(std::string text) {
    std::string shown = cut_text(text, kMessageMostCharacters);
    // The whole text, not the shown part, goes to standard error.
    if (shown.size() != text.size())
        std::fprintf(stderr, "vexora-panel: %s\n", text.c_str());
    return shown;
}
