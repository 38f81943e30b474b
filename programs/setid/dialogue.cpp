#include "programs/setid/dialogue.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <istream>
#include <ostream>

#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace morlix::setid {
namespace {

// Large enough for the longest text: a full errorText with "Error:" and "\n".
constexpr std::size_t kTextSize = CM_ERROR_TEXT_SIZE + 64;

void Print(std::ostream& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Print(std::ostream& out, const char* format, ...) {
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    out.write(text, static_cast<std::streamsize>(
                        std::min(static_cast<std::size_t>(length), sizeof text - 1)));
    // A step announced without a line end may block on the device, and the
    // prompt waits for the operator: both must be on screen by then.
    out.flush();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The one path out that writes nothing, for the operator's exit and for every
// answer that is refused.
int LeaveWithoutWriting(Morlix& master, std::ostream& out) {
    Print(out, "Morlix Close ");
    master.Close();
    Print(out, "OK\r\n");
    return 0;
}

}  // namespace

IdAnswer ReadIdAnswer(std::istream& in) {
    enum class State { Leading, Sign, Digits, Trailing, Bad };
    State state = State::Leading;
    bool negative = false;
    int32_t magnitude = 0;  // capped at 255, so it never grows past 2559

    std::size_t length = 0;
    char c;
    while (in.get(c) && c != '\n') {
        if (++length > kMaxIdAnswerLength) {
            // No line end in sight: refused, as text is, without reading on.
            return {IdAnswerKind::NotANumber, 0};
        }
        switch (state) {
            case State::Leading:
                if (IsBlank(c)) {
                    break;
                }
                if (c == '+' || c == '-') {
                    negative = c == '-';
                    state = State::Sign;
                } else if (IsDigit(c)) {
                    magnitude = c - '0';
                    state = State::Digits;
                } else {
                    state = State::Bad;
                }
                break;
            case State::Sign:
                if (IsDigit(c)) {
                    magnitude = c - '0';
                    state = State::Digits;
                } else {
                    state = State::Bad;
                }
                break;
            case State::Digits:
                if (IsDigit(c)) {
                    magnitude = std::min<int32_t>(magnitude * 10 + (c - '0'), 255);
                } else {
                    state = IsBlank(c) ? State::Trailing : State::Bad;
                }
                break;
            case State::Trailing:
                if (!IsBlank(c)) {
                    state = State::Bad;
                }
                break;
            case State::Bad:
                break;
        }
        if (state == State::Bad) {
            // Nothing that follows can make it an answer: stop here.
            return {IdAnswerKind::NotANumber, 0};
        }
    }

    switch (state) {
        case State::Leading:
            return {IdAnswerKind::NoInput, 0};
        case State::Digits:
        case State::Trailing:
            // "-0" is zero, not a negative number.
            if (negative && magnitude != 0) {
                return {IdAnswerKind::Negative, 0};
            }
            return {IdAnswerKind::Number, magnitude};
        case State::Sign:
        case State::Bad:
            break;
    }
    return {IdAnswerKind::NotANumber, 0};
}

int RunIdDialogue(std::istream& in, std::ostream& out) {
    Morlix master;

    Print(out, "Open Morlix ");
    if (!master.Open(CM_MASTER_ID)) {
        Print(out, "Error:%s\n", master.errorText);
        return 0;
    }
    Print(out, "OK\n");

    if (!master.GetModuleId()) {
        Print(out, "Error:%s\n", master.errorText);
        master.Close();
        return 0;
    }
    Print(out, "Current ID:%d\r\n", static_cast<int>(master.id));

    Print(out, "Input New ID 0-254(Exit: 255):");
    const IdAnswer answer = ReadIdAnswer(in);
    switch (answer.kind) {
        case IdAnswerKind::Number:
            break;
        case IdAnswerKind::NoInput:
            Print(out, "No input; nothing written\r\n");
            return LeaveWithoutWriting(master, out);
        case IdAnswerKind::NotANumber:
            Print(out, "Not a number between 0 and 254; nothing written\r\n");
            return LeaveWithoutWriting(master, out);
        case IdAnswerKind::Negative:
            // Taken modulo 256 a negative ID would reach the module as 255 or
            // as some unrelated ID, and could never read back equal.
            Print(out, "Negative IDs are not accepted; nothing written\r\n");
            return LeaveWithoutWriting(master, out);
    }
    if (answer.value >= CM_MASTER_ID) {
        return LeaveWithoutWriting(master, out);
    }

    Print(out, "Set new ID ");
    // From here on the module's own messages end their lines; when a step
    // fails the destructor closes the device.
    if (!master.SetModuleId(static_cast<uint8_t>(answer.value))) {
        Print(out, "%s", master.errorText);
        return 0;
    }
    if (!master.GetModuleId()) {
        Print(out, "%s", master.errorText);
        return 0;
    }
    const bool matches = static_cast<int32_t>(master.id) == answer.value;
    Print(out, "%s", matches ? "OK\r\n" : "Failed\r\n");

    Print(out, "Close Morlix ");
    master.Close();
    Print(out, "OK\n");
    return 1;
}

void KeepDialogueBytesOnStdout() {
#ifdef _WIN32
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
}

}  // namespace morlix::setid
