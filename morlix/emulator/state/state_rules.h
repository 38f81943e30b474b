// What the members of a state file must hold, and the words for what they
// do not: the state reader (state_reader.cpp) notes each member as it
// passes and judges each module and bridge here once its object ends, in
// the order in which a reader of a finished document checks them (a
// bridge's serial number before its master, a child's port before its ID).
#ifndef MORLIX_EMULATOR_STATE_STATE_RULES_H
#define MORLIX_EMULATOR_STATE_STATE_RULES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "state_json.h"

namespace morlix::emu::state {

/// More bridges than a bus has, or more children than a master's ports hold.
constexpr std::size_t kMaxBridges = 255;
constexpr std::size_t kMaxChildren = 65536;

/// A member meant to hold an integer, as the file holds it. An unsigned one
/// is taken as a signed 64-bit number, as a document's reader takes it.
struct Integer {
    enum Kind { Missing, NotInteger, Value } kind = Missing;
    int64_t value = 0;
    bool isUnsigned = false;

    /// Whether it is a number from `low` to `high`, else `why` says not.
    bool Check(const char* key, int low, int high, std::string& why) const;
    /// The number as the file writes it.
    std::string Shown() const;
};

/// A member meant to hold a text of 1 to `maxLength` bytes, no NUL among them.
struct Text {
    enum Kind { Missing, NotString, Value } kind = Missing;
    std::string value;

    bool Check(const char* key, std::size_t maxLength, std::string& why) const;
};

/// A master or a child as its members passed: the last of each.
struct ModuleFacts {
    Integer port;  // a child's only
    Integer id;
    Integer aux;
    bool settingsSound = false;  // 24 hex digits
    std::array<uint8_t, 12> settings{};
    ModulePlaces places;
};

/// A bridge as its members passed; its master judged already, and of its
/// children the sound ones kept and the first other one's reason.
struct BridgeFacts {
    Text serialNumber;
    Text description;
    enum { Missing, Unsound, Sound } master = Missing;
    std::string masterWhy;
    emu::ModuleState masterState;
    ModulePlaces masterPlaces;
    enum { NoChildren, NotAnArray, AnArray } children = NoChildren;
    std::size_t childCount = 0;
    std::vector<emu::ChildState> sound;
    std::vector<ModulePlaces> places;
    std::string firstUnsoundChild;
};

/// The settings record from its 24 hex digits; false when `hex` is not that.
bool ReadSettings(const std::string& hex, std::array<uint8_t, 12>& settings);

/// The module that `facts` make (its ID, aux byte, settings), else false
/// with `why`.
bool JudgeModule(const ModuleFacts& facts, emu::ModuleState& module, std::string& why);
/// The same of a child, its port first.
bool JudgeChild(const ModuleFacts& facts, emu::ChildState& child, std::string& why);
/// Whether the bridge is sound, else `why` not.
bool JudgeBridge(const BridgeFacts& facts, std::string& why);

}  // namespace morlix::emu::state

#endif  // MORLIX_EMULATOR_STATE_STATE_RULES_H
