// Writing the state file: a whole bus as a file, for a file that is not
// there yet or is damaged, and one module's write put into a file that is.
#include "state_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace morlix::emu::state {
namespace {

// Written in the order a reader expects: serial number first, children last.
using json = nlohmann::ordered_json;

constexpr uint8_t kSetId = 4;
constexpr uint8_t kWriteAux = 7;

// --- Writing -------------------------------------------------------------------

json ModuleJson(const emu::ModuleState& module) {
    std::string hex;
    char digits[3];
    for (uint8_t byte : module.settings) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return json{{"id", module.id}, {"aux", module.auxByte}, {"settings", hex}};
}

const emu::ModuleState& ModuleOf(const emu::BusState& state, const emu::ChangedModule& which) {
    const emu::BridgeState& bridge = state.bridges[which.bridge];
    return which.child < 0 ? bridge.master
                           : bridge.children[static_cast<std::size_t>(which.child)].module;
}

// The module that took the write as the file holds it, and its places: the
// bridge at its index with its serial number and, for a child, the child at
// its index on its port. False when the file holds no such module.
bool ModuleEntry(emu::BusState& onDisk, StatePlaces& places, const emu::BusState& ours,
                 const emu::ChangedModule& which, emu::ModuleState*& module, ModulePlaces*& at) {
    if (which.bridge >= onDisk.bridges.size() || which.bridge >= ours.bridges.size() ||
        which.bridge >= places.size()) {
        return false;
    }
    emu::BridgeState& theirs = onDisk.bridges[which.bridge];
    const emu::BridgeState& mine = ours.bridges[which.bridge];
    if (theirs.serialNumber != mine.serialNumber) return false;
    if (which.child < 0) {
        module = &theirs.master;
        at = &places[which.bridge].master;
        return true;
    }
    const auto child = static_cast<std::size_t>(which.child);
    if (child >= theirs.children.size() || child >= mine.children.size() ||
        child >= places[which.bridge].children.size() ||
        theirs.children[child].port != mine.children[child].port) {
        return false;
    }
    module = &theirs.children[child].module;
    at = &places[which.bridge].children[child];
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value after the key that ends at `place`, an integer or a string as
// the reader found it: where it begins and where it ends.
bool ValueAt(const std::string& text, std::size_t place, std::size_t& begin, std::size_t& end) {
    std::size_t at = place;
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    while (at < text.size() && IsBlank(text[at])) ++at;
    begin = at;
    if (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\') ++at;
        }
        if (at >= text.size()) return false;
        end = at + 1;
        return true;
    }
    if (at < text.size() && text[at] == '-') ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    end = at;
    return end > begin;
}

void Shift(ModulePlaces& places, std::size_t after, std::ptrdiff_t by) {
    for (uint32_t* place : {&places.id, &places.aux, &places.settings}) {
        if (*place > after)
            *place = static_cast<uint32_t>(static_cast<std::ptrdiff_t>(*place) + by);
    }
}

}  // namespace

std::string StateText(const emu::BusState& state) {
    json bridges = json::array();
    for (const emu::BridgeState& bridge : state.bridges) {
        json children = json::array();
        for (const emu::ChildState& child : bridge.children) {
            json entry = {{"port", child.port}};
            entry.update(ModuleJson(child.module));
            children.push_back(std::move(entry));
        }
        bridges.push_back({{"serialNumber", bridge.serialNumber},
                           {"description", bridge.description},
                           {"master", ModuleJson(bridge.master)},
                           {"children", std::move(children)}});
    }
    const json document = {{"version", kStateFormatVersion}, {"bridges", std::move(bridges)}};
    return document.dump(2) + "\n";
}

bool WithWrite(std::string& text, emu::BusState& onDisk, StatePlaces& places,
               const emu::BusState& ours, const emu::ChangedModule& which) {
    emu::ModuleState* module = nullptr;
    ModulePlaces* at = nullptr;
    if (!ModuleEntry(onDisk, places, ours, which, module, at)) return false;
    const emu::ModuleState& written = ModuleOf(ours, which);
    uint32_t place = at->settings;
    std::string value;
    if (which.command == kSetId) {
        place = at->id;
        value = std::to_string(written.id);
    } else if (which.command == kWriteAux) {
        place = at->aux;
        value = std::to_string(written.auxByte);
    } else {
        value = ModuleJson(written)["settings"].dump();
    }
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!ValueAt(text, place, begin, end)) return false;
    text.replace(begin, end - begin, value);
    const auto by =
        static_cast<std::ptrdiff_t>(value.size()) - static_cast<std::ptrdiff_t>(end - begin);
    if (by != 0) {
        for (BridgePlaces& bridge : places) {
            Shift(bridge.master, begin, by);
            for (ModulePlaces& child : bridge.children) Shift(child, begin, by);
        }
    }
    if (which.command == kSetId) {
        module->id = written.id;
    } else if (which.command == kWriteAux) {
        module->auxByte = written.auxByte;
    } else {
        module->settings = written.settings;
    }
    return true;
}

}  // namespace morlix::emu::state
