// The station model's comparisons and places, the checks of a wanted tree,
// and the snapshot of a bridge's tree.
#include "morlix/tree/station.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "morlix/tree/message_text.h"
#include "morlix/tree/station_ask.h"

namespace morlix::tree {

// Compares the raw bytes of the two structs, so the time is matched by bit pattern and not by
// value: 0.0 and -0.0 differ, while two NaNs with the same bits are equal.
bool SameSettings(const ModuleSettings& a, const ModuleSettings& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Gives the shortest decimal that reads back as the same float. For 0.25 one digit gives "0.2",
// which reads back as another value, so two digits are tried and "0.25" is kept.
std::string TimeText(float seconds) {
    // NaN equals nothing, itself included, so the read-back test in the loop could never accept
    // it.
    if (std::isnan(seconds)) return "nan";
    if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
    char text[32];
    // Nine significant digits tell any two floats apart, so the last pass is exact even when no
    // shorter text was.
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(seconds));
        if (std::strtof(text, nullptr) == seconds) break;
    }
    return text;
}

std::string SettingsText(const ModuleSettings& settings) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : settings.settingBytes) {
        // High four bits first, so a byte 0x3a becomes "3a"; each byte takes exactly two digits,
        // with nothing between bytes.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text + " and " + TimeText(settings.timeSeconds) + " s";
}

namespace {

template <typename T>
bool SameOptional(const std::optional<T>& a, const std::optional<T>& b) {
    // Two empty values are equal, and an empty one differs from any held value. Once has_value()
    // agrees, testing `a` alone is enough before both are dereferenced.
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool SameOptionalSettings(const std::optional<ModuleSettings>& a,
                          const std::optional<ModuleSettings>& b) {
    return a.has_value() == b.has_value() && (!a || SameSettings(*a, *b));
}

}  // namespace

// Ports and children are compared place by place, so the same children listed in another order
// make a different station. A `was` equal to the child's ID also differs from an absent one,
// although CheckStation treats both as no move.
bool SameStation(const Station& a, const Station& b) {
    if (a.bridge.serial != b.bridge.serial || a.bridge.usbPath != b.bridge.usbPath) return false;
    if (!SameOptional(a.master.id, b.master.id) || !SameOptional(a.master.aux, b.master.aux) ||
        !SameOptionalSettings(a.master.settings, b.master.settings)) {
        return false;
    }
    if (a.ports.size() != b.ports.size()) return false;
    for (std::size_t p = 0; p < a.ports.size(); ++p) {
        const StationPort& x = a.ports[p];
        const StationPort& y = b.ports[p];
        // The sizes must agree before the inner loop, which indexes both child lists with one
        // counter.
        if (x.port != y.port || x.children.size() != y.children.size()) return false;
        for (std::size_t c = 0; c < x.children.size(); ++c) {
            const StationChild& u = x.children[c];
            const StationChild& v = y.children[c];
            if (u.id != v.id || !SameOptional(u.was, v.was) || !SameOptional(u.aux, v.aux) ||
                !SameOptionalSettings(u.settings, v.settings)) {
                return false;
            }
        }
    }
    return true;
}

// Builds the place from positions in the lists, not from port numbers or IDs: the third child of
// the first port is "/ports/0/children/2", whatever port that is.
std::string ChildPlace(std::size_t portIndex, std::size_t childIndex) {
    return "/ports/" + std::to_string(portIndex) + "/children/" + std::to_string(childIndex);
}

std::string ProblemText(const StationProblem& problem) {
    return (problem.place.empty() ? std::string("/") : problem.place) + ": " + problem.message;
}

const char* StationFieldName(StationField field) {
    switch (field) {
        case StationField::Id:
            return "id";
        case StationField::Aux:
            return "aux";
        case StationField::Settings:
            return "settings";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// Collects every problem in the order of the tree instead of stopping at the first; an empty
// result means that none was found.
std::vector<StationProblem> CheckStation(const Station& station) {
    // Bit sets while all is well, so that checking a sound tree allocates
    // nothing per child; places are spelled out only for a problem.
    std::vector<StationProblem> problems;
    const auto add = [&problems](std::string place, std::string message) {
        problems.push_back({std::move(place), std::move(message)});
    };
    if (station.master.id && *station.master.id == CM_MASTER_ID) {
        add("/master/id", "255 > 254");
    }
    std::bitset<256> ports;
    for (std::size_t p = 0; p < station.ports.size(); ++p) {
        const StationPort& port = station.ports[p];
        const std::string portPlace = "/ports/" + std::to_string(p);
        if (ports.test(port.port)) {
            // The set bit proves that an earlier entry has this port, so the search ends before
            // `p`. A third listing also points back to the first.
            std::size_t first = 0;
            while (station.ports[first].port != port.port) ++first;
            add(portPlace + "/port", "port " + std::to_string(port.port) +
                                         " is listed twice (also /ports/" + std::to_string(first) +
                                         "/port)");
        }
        ports.set(port.port);
        if (port.children.size() > kMaxChildrenOnPort) {
            add(portPlace + "/children",
                "has more than " + std::to_string(kMaxChildrenOnPort) + " items");
            // The children of an overfull port are not checked one by one, but its number is
            // already in `ports`, so a later duplicate of it is still found.
            continue;
        }
        // Each ID as a child's new ID, and as the ID it answers at now (its
        // old ID, or its ID when it keeps it).
        std::bitset<256> wanted;
        // Both sets start afresh for each port, since one ID may be used on two ports. A swap, ID
        // 5 that was 6 beside ID 6 that was 5, passes both. ID 5 without `was` beside ID 7 that
        // was 5 clashes in `now` alone: both answer at 5.
        std::bitset<256> now;
        const auto moves = [](const StationChild& c) { return c.was && *c.was != c.id; };
        const auto current = [&moves](const StationChild& c) { return moves(c) ? *c.was : c.id; };
        for (std::size_t c = 0; c < port.children.size(); ++c) {
            const StationChild& child = port.children[c];
            if (child.id == CM_MASTER_ID) add(ChildPlace(p, c) + "/id", "255 > 254");
            if (child.was && *child.was == CM_MASTER_ID)
                add(ChildPlace(p, c) + "/was", "255 > 254");
            if (wanted.test(child.id)) {
                std::size_t first = 0;
                while (port.children[first].id != child.id) ++first;
                add(ChildPlace(p, c) + "/id",
                    "ID " + std::to_string(child.id) + " is given to two children on port " +
                        std::to_string(port.port) + " (also " + ChildPlace(p, first) + "/id)");
            }
            wanted.set(child.id);
            const uint8_t at = current(child);
            if (now.test(at)) {
                std::size_t first = 0;
                while (current(port.children[first]) != at) ++first;
                // Each place names the field its current ID was taken from: `was` for a child that
                // moves, `id` for one that stays.
                add(ChildPlace(p, c) + (moves(child) ? "/was" : "/id"),
                    "the child that answers at " + std::to_string(at) + " on port " +
                        std::to_string(port.port) + " now is named twice (also " +
                        ChildPlace(p, first) + (moves(port.children[first]) ? "/was" : "/id") +
                        ")");
            }
            now.set(at);
        }
    }
    return problems;
}

// Reads as much as it can: a failed read leaves its field empty and the rest is still asked, so
// the station may be partial when `error` is set.
StationSnapshot SnapshotStation(Morlix& master, const std::vector<ScanCandidate>& candidates,
                                const ScanProgressCallback& progress) {
    StationSnapshot snapshot;
    Station& station = snapshot.station;
    const auto fail = [&snapshot](const std::string& why) {
        // Only the first failure is kept; later ones often just follow from it.
        if (snapshot.error.empty()) snapshot.error = why;
    };
    if (master.GetModuleId()) {
        station.master.id = master.id;
    } else {
        fail("cannot read the master's ID: " + WithoutLineEnd(master.errorText));
    }
    if (master.ReadAuxByte()) {
        station.master.aux = master.auxByte;
    } else {
        fail("cannot read the master's aux byte: " + WithoutLineEnd(master.errorText));
    }
    ModuleSettings settings{};
    if (master.ReadSettings(&settings)) {
        station.master.settings = settings;
    } else {
        fail("cannot read the master's settings: " + WithoutLineEnd(master.errorText));
    }

    const ScanResult found = ScanChildren(master, candidates, progress);
    snapshot.forwardingRequests += found.forwardingRequests;
    snapshot.unsound = found.unsound;
    // A scan that ended early still yields the children it found, and those are read below.
    if (!found.error.empty()) fail("scan: " + found.error);

    std::vector<ScanChild> children = found.children;
    // The loop that builds the ports starts a new entry whenever the port changes, so children of
    // one port must stand together.
    std::sort(children.begin(), children.end(), [](const ScanChild& a, const ScanChild& b) {
        return a.port != b.port ? a.port < b.port : a.id < b.id;
    });
    std::vector<Ask> asks;
    asks.reserve(2 * children.size());
    for (const ScanChild& child : children) {
        // Two asks per child, aux byte then settings: child `i` finds its answers at 2 * i and 2 *
        // i + 1. Changing this order means changing those indexes too.
        asks.push_back({CM_CMD_READ_AUX, child.port, child.id});
        asks.push_back({CM_CMD_READ_SETTINGS, child.port, child.id});
    }
    Asker asker(master, asks.size());
    std::vector<Answer> answers;
    asker.Run(asks, answers);
    snapshot.forwardingRequests += asker.forwardingRequests;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const ScanChild& found_child = children[i];
        // Children 1:5, 1:9 and 2:5 give two entries, with two children and one. A port where no
        // child was found gets no entry.
        if (station.ports.empty() || station.ports.back().port != found_child.port) {
            station.ports.push_back(StationPort{found_child.port, {}});
        }
        StationChild child;
        child.id = found_child.id;
        const Answer& aux = answers[2 * i];
        const Answer& record = answers[2 * i + 1];
        const std::string name =
            std::to_string(found_child.port) + ":" + std::to_string(found_child.id);
        if (aux.kind == Answer::Kind::Sound) {
            child.aux = aux.value;
        } else {
            // The child did answer the scan, so an answer that is not sound and brings no message
            // is reported as a child that has since gone silent.
            fail("cannot read the aux byte of the child " + name + ": " +
                 (aux.error.empty() ? "it no longer answers" : aux.error));
        }
        if (record.kind == Answer::Kind::Sound) {
            child.settings = record.settings;
        } else {
            fail("cannot read the settings of the child " + name + ": " +
                 (record.error.empty() ? "it no longer answers" : record.error));
        }
        station.ports.back().children.push_back(child);
    }
    return snapshot;
}

}  // namespace morlix::tree
