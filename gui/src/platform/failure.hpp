#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Why an operation of the lower layers failed: the call that failed, its cause and what it was called on. It holds
// no words for the user: the message that shows it composes them (failure_text in platform/system_text.hpp).
struct Failure {
    // The cause, when it is not (only) a system error number.
    enum class Kind : std::uint8_t {
        System,     // `error` is the system's error number
        NotRegular, // the path names something other than a regular file; `file_type` says what (st_mode's S_IFMT)
        TooBig,     // the file holds `size` bytes, more than the `most` the caller allows
        NoHome,     // no per-user folder to work in: no absolute XDG_CONFIG_HOME or HOME, none in the user database
        Exited,     // the program `call` ran and ended badly: `wait_status` says how (an exit code, or a signal)
        NoThread,   // no thread could be started for the work
        Lookup,     // a name lookup failed: `error` is getaddrinfo's code (EAI_NONAME…), not an errno
        BadAnswer,  // a server's answer is malformed, incomplete, or longer than the caller allows
    };

    std::string_view call; // the system call or program that failed: "open", "rename", "connect", "systemctl"
                           // (always a literal: it is never freed)
    int error = 0;         // its error number (errno); 0 for the causes that are not one
    std::string object;    // what it was called on: a path, a unit, an address
    Kind kind = Kind::System;
    mode_t file_type = 0;    // NotRegular
    std::uintmax_t size = 0; // TooBig
    std::uintmax_t most = 0; // TooBig
    int wait_status = 0;     // Exited: as waitpid gives it

    // A system call's failure, with its error number.
    bool is(int error_number) const { return kind == Kind::System && error == error_number; }
};
