// Text that came from a device (a serial number, a product string, a
// module's message) as the command shows it: any bytes may arrive, and none
// may clear a terminal, break a table or make JSON that does not parse.
#ifndef PROGRAMS_MORLIX_DEVICE_TEXT_H
#define PROGRAMS_MORLIX_DEVICE_TEXT_H

#include <cstddef>
#include <string>

namespace morlix::cli {

/// `text` for a terminal: each control character (U+0000 to U+001F, U+007F
/// and U+0080 to U+009F) and each byte that is not part of a valid UTF-8
/// character written as \xHH, one escape per byte; everything else as it is.
std::string TerminalText(const std::string& text);

/// Whether TerminalText would change `text`.
bool NeedsEscaping(const std::string& text);

/// `text` as valid UTF-8 for JSON: each byte that is not part of a valid
/// UTF-8 character (overlong forms and surrogates included) becomes U+FFFD.
std::string JsonText(const std::string& text);

/// The columns a terminal gives `text`, valid UTF-8 such as TerminalText
/// makes: 2 for an East Asian wide or full-width character, 0 for a
/// combining mark or a zero-width character, 1 for the rest. The C library's
/// wcwidth depends on the locale and is missing on Windows; this is ours.
std::size_t DisplayWidth(const std::string& text);

/// `text` followed by blanks up to `width` columns of DisplayWidth.
std::string PadToWidth(const std::string& text, std::size_t width);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_DEVICE_TEXT_H
