// What the morlix command asks of the terminal behind standard error, for
// its progress bar, and of the console on Windows. POSIX terminals and the
// Windows console differ only here.
#ifndef PROGRAMS_MORLIX_TERMINAL_H
#define PROGRAMS_MORLIX_TERMINAL_H

#include <cstddef>
#include <string>

namespace morlix::cli {

/// Sets up the program's standard streams, once, before the first output.
/// On Windows: the same bytes as elsewhere (no "\r\n" for "\n"), UTF-8 for
/// the console, escape sequences on where the console can have them, and a
/// Ctrl-C that ends the program with status 130, as a shell reports a POSIX
/// program ended by SIGINT, after erasing the line ClearOnInterrupt names.
/// Elsewhere it changes nothing.
void PrepareStandardStreams();

/// Whether standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

/// The width in columns of the terminal behind standard error; 80 when it
/// does not say.
std::size_t TerminalColumns();

/// Whether that terminal erases to the end of the line on ESC [ K: not a
/// dumb one (TERM unset or "dumb"), nor a Windows console without escape
/// sequences.
bool TerminalErasesLines();

/// What to write to standard error when Ctrl-C ends the program (such as
/// "\r" and an erase), so that no half-drawn progress bar stays behind; an
/// empty text writes nothing. On Windows PrepareStandardStreams's Ctrl-C
/// handler writes it; elsewhere a handler for SIGINT, SIGTERM and SIGHUP is
/// in place while the text is not empty, writes it and ends the program by
/// the signal's default action.
void ClearOnInterrupt(const std::string& text);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_TERMINAL_H
