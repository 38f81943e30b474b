// The emulated bus's state file as text: what a file holds as a bus, a bus
// as a file, and one module's write merged into the file as it stands. No
// files are touched here; the store (emulated_state.cpp) reads and writes
// them, and the state parser's fuzz target drives these alone.
#ifndef MORLIX_EMULATOR_STATE_STATE_JSON_H
#define MORLIX_EMULATOR_STATE_STATE_JSON_H

#include <cstddef>
#include <string>

#include "morlix/emulator/emulator.h"

namespace emustate {

/// Far more than any bus of 255 bridges needs; a bigger file is not ours.
constexpr std::size_t kMaxStateBytes = 16 * 1024 * 1024;

/// Our files nest five levels deep (the document, "bridges", a bridge, its
/// "children", a child) and hold at most four members in an object. A file
/// past either bound is damaged: it is refused on a first pass over the
/// text, before any of it is built, so that a hostile file costs one read
/// and nothing more (built, a deep one takes memory in proportion and
/// overflows the stack when written back; the members of an object are
/// kept in their order, and each one is looked up among those before it).
constexpr int kMaxStateDepth = 64;
constexpr std::size_t kMaxStateMembers = 64;

enum class ParseResult { Ok, Damaged, NewerVersion };

/// The bus that `text` holds. Damaged with `why` ("not JSON", "\"id\" is -1,
/// outside 0 to 254", ...) when it holds none; NewerVersion, with `why`
/// naming the version, for a format this version does not know. Keys it
/// does not know are ignored.
ParseResult ParseState(const std::string& text, emu::BusState& state, std::string& why);

/// `state` as the file holds it, ending in a line end.
std::string StateText(const emu::BusState& state);

/// `text`, a file that ParseState read as `onDisk`, with the one field that
/// the write `which` changed (the ID, the aux byte or the settings) taken
/// from the module in `ours`, and nothing else changed: keys this version
/// does not know stay. False when the file does not hold that module as
/// `ours` does: another bridge at its index, or another port at its child's.
bool WithWrite(const std::string& text, const emu::BusState& onDisk, const emu::BusState& ours,
               const emu::ChangedModule& which, std::string& saved);

}  // namespace emustate

#endif  // MORLIX_EMULATOR_STATE_STATE_JSON_H
