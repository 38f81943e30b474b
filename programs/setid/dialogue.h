// The ID-setting dialogue of morlix-setid: it opens the first master found,
// shows its module ID, asks the operator for a new one, writes it, reads it
// back and says whether the module now reports the value typed.
//
// The dialogue is kept apart from main so that the same code runs against
// real hardware, against the emulated bus and inside tests, with any streams.
#ifndef PROGRAMS_SETID_DIALOGUE_H
#define PROGRAMS_SETID_DIALOGUE_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace morlix::setid {

// Runs the dialogue once. It owns one Morlix for the whole run and destroys
// it on every way out, after the last text. Every text goes to `out`, which
// is flushed after each one so that the prompt is visible before the read.
// Returns the exit status: 1 when an ID was written and read back, whether it
// matched or not; 0 on every other path, leaving at the prompt included.
int RunIdDialogue(std::istream& in, std::ostream& out);

// Sets standard output up so that the dialogue's texts leave as they are
// written: on Windows in binary mode, since some end in "\r\n" and a text-mode
// stream would send "\r\r\n". The mains call it before anything is printed.
void KeepDialogueBytesOnStdout();

// What the operator typed at the prompt.
enum class IdAnswerKind {
    Number,      // value holds it, capped at 255: every larger number leaves too
    NoInput,     // end of input, or a line with nothing but blanks
    NotANumber,  // anything that is not one decimal integer
    Negative,    // a well-formed integer below 0
};

struct IdAnswer {
    IdAnswerKind kind;
    int32_t value;  // 0 to 255 for Number, else 0
};

/// The most bytes of one answer line that ReadIdAnswer reads, its '\n'
/// not counted. A longer line is refused as NotANumber.
constexpr std::size_t kMaxIdAnswerLength = 255;

/// Reads one line from `in`, up to and including its '\n' or the end of
/// input, and takes it as one decimal integer: an optional '+' or '-', at
/// least one digit, and blanks (space, tab, CR, VT, FF) allowed before and
/// after. Reading stops early, with NotANumber, at the first character that
/// makes the line no valid answer, or once kMaxIdAnswerLength bytes
/// have come without a line end: an endless line (such as /dev/zero) is
/// refused at once instead of being read forever. What follows where reading
/// stopped is left unread. No number, however long, overflows.
IdAnswer ReadIdAnswer(std::istream& in);

}  // namespace morlix::setid

#endif  // PROGRAMS_SETID_DIALOGUE_H
