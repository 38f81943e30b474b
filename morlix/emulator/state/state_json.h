// The emulated bus's state file as text: what a file holds as a bus, a bus
// as a file, and one module's write merged into the file as it stands. No
// files are touched here; the store (emulated_state.cpp) reads and writes
// them, and the state parser's fuzz target drives these alone.
//
// A full bus (255 ports of 256 IDs behind one master) makes a file of some
// megabytes, so a write never builds the file as a document: the one pass
// that reads it (state_reader.cpp) notes where each module's fields lie,
// and a write replaces the bytes of one value there.
#ifndef MORLIX_EMULATOR_STATE_STATE_JSON_H
#define MORLIX_EMULATOR_STATE_STATE_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"

namespace morlix::emu::state {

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

/// The format version that this version reads and writes.
constexpr int kStateFormatVersion = 1;

enum class ParseResult { Ok, Damaged, NewerVersion };

/// Where one module's fields lie in a file's text: for each of its ID, aux
/// byte and settings, the offset just past the closing quote of its key,
/// which the value follows after the colon. Of a key given twice, the last,
/// whose value counts.
struct ModulePlaces {
    uint32_t id = 0;
    uint32_t aux = 0;
    uint32_t settings = 0;
};

/// The places of a bridge's master and of each of its children, in the
/// order of BridgeState::children.
struct BridgePlaces {
    ModulePlaces master;
    std::vector<ModulePlaces> children;
};

/// The places of every module in a file, in the order of BusState::bridges.
using StatePlaces = std::vector<BridgePlaces>;

/// The bus that `text` holds, read in one pass with nothing but the bus
/// built, and where its modules' fields lie (when `places` is not null).
/// Damaged with `why` ("not JSON", "\"id\" is -1, outside 0 to 254", ...)
/// when it holds none; NewerVersion, with `why` naming the version, for a
/// format this version does not know. Keys it does not know are ignored; of
/// a key given twice in an object, the last counts.
ParseResult ParseState(const std::string& text, emu::BusState& state, std::string& why,
                       StatePlaces* places = nullptr);

/// `state` as the file holds it, ending in a line end.
std::string StateText(const emu::BusState& state);

/// Puts into `text`, a file that ParseState read as `onDisk` with `places`,
/// the one field that the write `which` changed (the ID, the aux byte or
/// the settings), taken from the module in `ours`: the bytes of that value
/// are replaced and no other byte changes, so keys this version does not
/// know stay, and so does the file's layout. `onDisk` and `places` follow,
/// so that they are what ParseState reads from the new text. The work is
/// one value's and a shift of the places behind it, however big the bus.
/// False, with nothing changed, when the file does not hold that module as
/// `ours` does: another bridge at its index, or another port at its child's.
bool WithWrite(std::string& text, emu::BusState& onDisk, StatePlaces& places,
               const emu::BusState& ours, const emu::ChangedModule& which);

}  // namespace morlix::emu::state

#endif  // MORLIX_EMULATOR_STATE_STATE_JSON_H
