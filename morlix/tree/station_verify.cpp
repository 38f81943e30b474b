// VerifyStation: the fields a wanted tree names, asked where the tree puts
// them, as many to a forwarding request as fit.
#include <bitset>

#include "morlix/tree/message_text.h"
#include "morlix/tree/station.h"
#include "morlix/tree/station_ask.h"

namespace morlix::tree {

namespace {

// Checks a live master and its children against a wanted tree, recording mismatches as differences
// and what stops or limits the check as an error. Once the tree has passed CheckStation, the
// master's fields are read directly, one call after another. The children's reads are first
// gathered into one flat list, run together by an Asker, and only then judged in a second pass
// over the tree. ChildReads holds the indexes that tie a child to its entries in both the asks and
// the answers, so neither list may be reordered between the passes.
std::string At(uint8_t port, uint8_t id) { return std::to_string(port) + ":" + std::to_string(id); }

// The reads of one child, as indexes into the asks; -1 when not asked.
struct ChildReads {
    // Set for each child in the first pass, so the second pass uses it as an index without testing
    // for -1.
    long id = -1;
    long aux = -1;
    long settings = -1;
    long was = -1;
};

}  // namespace

VerifyResult VerifyStation(Morlix& master, const Station& wanted) {
    VerifyResult result;
    // Comes before the first call on the master, so a tree with problems causes no traffic; only
    // the first problem reaches the error.
    const std::vector<StationProblem> problems = CheckStation(wanted);
    if (!problems.empty()) {
        result.error = "the tree is not valid: " + ProblemText(problems[0]);
        return result;
    }
    // Port and ID are the wanted ones, not those found. Differences keep the order of the calls:
    // the master's first, then the children's in tree order.
    const auto differs = [&result](std::string place, bool isMaster, uint8_t port, uint8_t id,
                                   StationField field, std::string message) {
        StationDifference d;
        d.place = std::move(place);
        d.master = isMaster;
        d.port = port;
        d.id = id;
        d.field = field;
        d.message = std::move(message);
        result.differences.push_back(std::move(d));
    };

    const StationMaster& m = wanted.master;
    if (m.id || m.aux || m.settings) {
        // Only labels the differences below; it is 0 when the tree names no ID for the master.
        const uint8_t id = m.id ? *m.id : 0;
        // Asked even when only the aux byte or the settings are wanted, so a silent master is
        // reported as such and not as a failed read.
        if (!master.GetModuleId()) {
            result.error = "the master does not answer: " + WithoutLineEnd(master.errorText);
            return result;
        }
        // A wrong ID is a difference, not an error, so the aux byte and settings are still
        // compared.
        if (m.id && master.id != *m.id) {
            differs("/master/id", true, 0, id, StationField::Id,
                    "the master's ID is " + std::to_string(master.id) + ", not " +
                        std::to_string(*m.id));
        }
        if (m.aux) {
            // A failed read of the master ends the check before any child is asked, but
            // differences already found stay in the result.
            if (!master.ReadAuxByte()) {
                result.error =
                    "cannot read the master's aux byte: " + WithoutLineEnd(master.errorText);
                return result;
            }
            if (master.auxByte != *m.aux) {
                differs("/master/aux", true, 0, id, StationField::Aux,
                        "the master's aux byte is " + std::to_string(master.auxByte) + ", not " +
                            std::to_string(*m.aux));
            }
        }
        if (m.settings) {
            ModuleSettings found{};
            if (!master.ReadSettings(&found)) {
                result.error =
                    "cannot read the master's settings: " + WithoutLineEnd(master.errorText);
                return result;
            }
            if (!SameSettings(found, *m.settings)) {
                differs("/master/settings", true, 0, id, StationField::Settings,
                        "the master's settings are " + SettingsText(found) + ", not " +
                            SettingsText(*m.settings));
            }
        }
    }

    // Upper bound for the reserve: a child adds at most four asks (ID, aux, settings, old ID), so
    // ports with 3 and 2 children reserve 20.
    std::size_t most = 0;
    for (const StationPort& port : wanted.ports) most += 4 * port.children.size();
    std::vector<Ask> asks;
    asks.reserve(most);
    std::vector<std::vector<ChildReads>> reads(wanted.ports.size());
    for (std::size_t p = 0; p < wanted.ports.size(); ++p) {
        const StationPort& port = wanted.ports[p];
        // One set per port, since the same ID on another port is a different place. It is filled
        // before the asks are made, so that siblings later in the list count too.
        std::bitset<256> ids;
        for (const StationChild& child : port.children) ids.set(child.id);
        reads[p].resize(port.children.size());
        for (std::size_t c = 0; c < port.children.size(); ++c) {
            const StationChild& child = port.children[c];
            ChildReads& r = reads[p][c];
            const auto ask = [&asks, &port](uint8_t command, uint8_t id) {
                asks.push_back({command, port.port, id});
                return static_cast<long>(asks.size() - 1);
            };
            r.id = ask(CM_CMD_GET_ID, child.id);
            if (child.aux) r.aux = ask(CM_CMD_READ_AUX, child.id);
            if (child.settings) r.settings = ask(CM_CMD_READ_SETTINGS, child.id);
            // An old ID that no child is to take is left empty by the move.
            if (child.was && *child.was != child.id && !ids.test(*child.was)) {
                r.was = ask(CM_CMD_GET_ID, *child.was);
            }
        }
    }
    Asker asker(master, asks.size());
    std::vector<Answer> answers;
    // The second pass relies on answers[i] belonging to asks[i].
    asker.Run(asks, answers);
    result.forwardingRequests = asker.forwardingRequests;

    // An ask that was never made proves nothing about the child, so it becomes an error, not a
    // difference. Only the first one sets the text.
    const auto unasked = [&result](const Answer& a, const Ask& ask) {
        if (a.kind != Answer::Kind::Unasked) return false;
        if (result.error.empty())
            result.error = "cannot ask " + At(ask.port, ask.id) + ": " + a.error;
        return true;
    };
    for (std::size_t p = 0; p < wanted.ports.size(); ++p) {
        const StationPort& port = wanted.ports[p];
        for (std::size_t c = 0; c < port.children.size(); ++c) {
            const StationChild& child = port.children[c];
            const ChildReads& r = reads[p][c];
            // Spelled out for a difference only: a sound child costs nothing.
            const auto place = [p, c] { return ChildPlace(p, c); };
            const auto name = [&] { return At(port.port, child.id); };
            const Answer& id = answers[static_cast<std::size_t>(r.id)];
            // Without an ID answer the rest of this child is left unjudged, its old ID included,
            // and the loop goes on to the next child.
            if (unasked(id, asks[static_cast<std::size_t>(r.id)])) continue;
            if (id.kind == Answer::Kind::Absent) {
                differs(place() + "/id", false, port.port, child.id, StationField::Id,
                        "no child answers at " + name());
            } else if (id.kind == Answer::Kind::Unsound) {
                differs(place() + "/id", false, port.port, child.id, StationField::Id,
                        "the child at " + name() + " answers wrongly: " + id.error);
            } else {
                if (r.aux >= 0) {
                    const Answer& aux = answers[static_cast<std::size_t>(r.aux)];
                    // The empty branch is deliberate: the error is already noted, and the branches
                    // below must not judge an answer that was never fetched.
                    if (unasked(aux, asks[static_cast<std::size_t>(r.aux)])) {
                    } else if (aux.kind != Answer::Kind::Sound) {
                        // Unlike the master's, a child's failed read is a difference and the check
                        // continues.
                        differs(place() + "/aux", false, port.port, child.id, StationField::Aux,
                                "cannot read the aux byte of the child at " + name() + ": " +
                                    (aux.error.empty() ? "it does not answer" : aux.error));
                    } else if (aux.value != *child.aux) {
                        differs(place() + "/aux", false, port.port, child.id, StationField::Aux,
                                "the aux byte of the child at " + name() + " is " +
                                    std::to_string(aux.value) + ", not " +
                                    std::to_string(*child.aux));
                    }
                }
                if (r.settings >= 0) {
                    const Answer& s = answers[static_cast<std::size_t>(r.settings)];
                    if (unasked(s, asks[static_cast<std::size_t>(r.settings)])) {
                    } else if (s.kind != Answer::Kind::Sound) {
                        differs(place() + "/settings", false, port.port, child.id,
                                StationField::Settings,
                                "cannot read the settings of the child at " + name() + ": " +
                                    (s.error.empty() ? "it does not answer" : s.error));
                    } else if (!SameSettings(s.settings, *child.settings)) {
                        differs(place() + "/settings", false, port.port, child.id,
                                StationField::Settings,
                                "the settings of the child at " + name() + " are " +
                                    SettingsText(s.settings) + ", not " +
                                    SettingsText(*child.settings));
                    }
                }
            }
            // Stands outside the ID branches, so it also runs when nothing answers at the new ID.
            // A child on port 1 still at 3 instead of 5 gives two differences: no child at 1:5,
            // and something still at 1:3.
            if (r.was >= 0) {
                const Answer& was = answers[static_cast<std::size_t>(r.was)];
                if (!unasked(was, asks[static_cast<std::size_t>(r.was)]) && was.Occupied()) {
                    differs(place() + "/was", false, port.port, child.id, StationField::Id,
                            "something still answers at " + At(port.port, *child.was) +
                                ", which the child is to leave for " + std::to_string(child.id));
                }
            }
        }
    }
    // The station matches only if both the error and the differences are empty; unasked reads
    // leave an error but no difference.
    return result;
}

}  // namespace morlix::tree
