// PlanStation: where each child of a wanted tree stands now, and the writes
// that bring the bridge to the tree.
//
// On each port the children to be renumbered form chains and cycles, for no
// ID is given twice and no child named twice. A chain (9 <- 5 <- 7: the
// child at 5 to 9, the one at 7 to 5) is written from its free end, so at
// any moment exactly one of its IDs is free, and which one says how far it
// has come: that is how a chain stopped midway is found again, from the tree
// alone. A cycle has no free end; it moves its first child to a temporary ID
// T, the others each onto the ID just freed, and last the first from T to
// its new ID. Its start and its end look the same on the bus, so the
// journal says which: the latest journal entry on the cycle's IDs is one of
// this cycle's moves, its move to T names T, and the move from T back, when
// it was sent, says it got to its end. Between, the one free ID among the
// cycle's says how far it came.
#include <algorithm>
#include <map>
#include <set>

#include "morlix/tree/message_text.h"
#include "morlix/tree/station.h"
#include "morlix/tree/station_ask.h"

namespace morlix::tree {

namespace {

using Pair = std::pair<uint8_t, uint8_t>;  // port, ID

std::string At(uint8_t port, uint8_t id) { return std::to_string(port) + ":" + std::to_string(id); }

// A child of the wanted tree, by its place.
struct Ref {
    std::size_t port = 0;   // index into Station::ports
    std::size_t child = 0;  // index into its children
};

// Children to be renumbered whose moves wait on each other, in the order
// they move: children[0] moves onto slots[0] (free), children[i] from
// slots[i + 1] to slots[i].
struct Chain {
    uint8_t port = 0;
    std::vector<Ref> children;
    std::vector<uint8_t> slots;  // one more than children
};

// The child at slots[i] moves to slots[i + 1], the last to slots[0];
// slots[0] is the smallest. Moves: m0 slots[0] to T, then m1 ... m(k-1)
// each onto the ID the one before freed, slots[k-1] to slots[0], slots[k-2]
// to slots[k-1], ..., slots[1] to slots[2]; last mk T to slots[1].
struct Cycle {
    uint8_t port = 0;
    std::vector<Ref> children;  // children[i] answers at slots[i] at the start
    std::vector<uint8_t> slots;
    // From the journal: the latest entry on these IDs is one of this cycle's.
    bool journaled = false;
    int temp = -1;           // the journal's T, -1 when it names none
    bool finalSent = false;  // the move from T back was sent after the move to it
    std::size_t next = 0;    // the first move still to make; k + 1 when done
    uint8_t tempId = 0;      // the T it moves through
    long tempAfter = -1;     // the step of the cycle that used T before it, in steps
};

bool Moves(const StationChild& c) { return c.was && *c.was != c.id; }
uint8_t Now(const StationChild& c) { return Moves(c) ? *c.was : c.id; }

std::string CycleText(const Cycle& cycle) {
    std::string text;
    for (std::size_t i = 0; i < cycle.slots.size(); ++i) {
        const std::string change = At(cycle.port, cycle.slots[i]) + "=" +
                                   std::to_string(cycle.slots[(i + 1) % cycle.slots.size()]);
        text += (i == 0 ? "" : i + 1 == cycle.slots.size() ? " and " : ", ") + change;
    }
    return text;
}

// The chains and cycles of port index p, and every ID the port's children
// name now or are to take.
void FindMoves(const Station& wanted, std::size_t p, std::vector<Chain>& chains_,
               std::vector<Cycle>& cycles_, std::set<uint8_t>& named) {
    const StationPort& port = wanted.ports[p];
    std::map<uint8_t, std::size_t> byNow;  // moving children by the ID they answer at
    std::map<uint8_t, std::size_t> byId;
    for (std::size_t c = 0; c < port.children.size(); ++c) {
        byId[port.children[c].id] = c;
        if (Moves(port.children[c])) byNow[*port.children[c].was] = c;
    }
    for (const StationChild& child : port.children) {
        named.insert(child.id);
        named.insert(Now(child));
    }
    std::vector<bool> placed(port.children.size(), false);
    for (std::size_t c = 0; c < port.children.size(); ++c) {
        const StationChild& head = port.children[c];
        if (!Moves(head) || byNow.count(head.id) != 0) continue;
        // Its new ID is no moving child's now: a chain's free end.
        Chain chain;
        chain.port = port.port;
        chain.slots.push_back(head.id);
        for (std::size_t at = c;;) {
            placed[at] = true;
            chain.children.push_back({p, at});
            const uint8_t freed = *port.children[at].was;
            chain.slots.push_back(freed);
            const auto next = byId.find(freed);
            if (next == byId.end() || !Moves(port.children[next->second])) break;
            at = next->second;
        }
        chains_.push_back(std::move(chain));
    }
    // What is left moves in cycles; each starts at its smallest ID.
    for (auto it = byNow.begin(); it != byNow.end(); ++it) {
        if (placed[it->second]) continue;
        Cycle cycle;
        cycle.port = port.port;
        std::size_t at = it->second;
        do {
            placed[at] = true;
            cycle.children.push_back({p, at});
            cycle.slots.push_back(*port.children[at].was);
            // Left after the chains, every moving child's new ID is another's
            // old one: the walk comes back to where it began.
            const auto next = byNow.find(port.children[at].id);
            if (next == byNow.end()) break;
            at = next->second;
        } while (at != it->second);
        cycles_.push_back(std::move(cycle));
    }
}

// A cycle needs the journal: without one, a later apply could not tell it
// done from one not begun.
std::vector<StationProblem> CycleRefusals(const std::vector<Cycle>& cycles) {
    std::vector<StationProblem> refusals;
    for (const Cycle& cycle : cycles) {
        refusals.push_back({ChildPlace(cycle.children[0].port, cycle.children[0].child) + "/was",
                            CycleText(cycle) +
                                " move IDs in a cycle, which needs a journal: without one, a "
                                "later apply could not tell the cycle done from one not begun"});
    }
    return refusals;
}

class Planner {
  public:
    Planner(Morlix& master, const Station& wanted, const ApplyHistory& history)
        : master_(master), wanted_(wanted), history_(history) {}

    StationPlan Run() {
        for (const StationProblem& p : CheckStation(wanted_)) Refuse(p.place, p.message);
        if (!plan_.refusals.empty()) return Finish();
        at_.resize(wanted_.ports.size());
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            at_[p].assign(wanted_.ports[p].children.size(), 0);
            FindMoves(wanted_, p, chains_, cycles_, named_[wanted_.ports[p].port]);
        }
        if (!history_.kept) {
            for (const StationProblem& p : CycleRefusals(cycles_)) Refuse(p.place, p.message);
        }
        if (!plan_.refusals.empty()) return Finish();
        for (Cycle& cycle : cycles_) ReadJournal(cycle);
        AskMaster();
        AskChildren();
        if (!plan_.refusals.empty()) return Finish();
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) ResolveFixed(p);
        for (const Chain& chain : chains_) ResolveChain(chain);
        for (Cycle& cycle : cycles_) ResolveCycle(cycle);
        if (plan_.refusals.empty()) ChooseTemporaries();
        if (plan_.refusals.empty()) ReadFields();
        if (plan_.refusals.empty()) MakeSteps();
        return Finish();
    }

  private:
    StationPlan Finish() {
        if (!plan_.refusals.empty()) {
            plan_.changes.clear();
            plan_.steps.clear();
            plan_.temporaries.clear();
        }
        return std::move(plan_);
    }

    void Refuse(const std::string& place, const std::string& message) {
        plan_.refusals.push_back({place, message});
    }

    const StationChild& Child(const Ref& r) const {
        return wanted_.ports[r.port].children[r.child];
    }
    std::string Place(const Ref& r) const { return ChildPlace(r.port, r.child); }

    void ReadJournal(Cycle& cycle) const {
        const std::set<uint8_t> slots(cycle.slots.begin(), cycle.slots.end());
        const auto ours = [&](const JournalRecord& r) {
            return r.bridge == history_.bridge && !r.master && r.field == StationField::Id &&
                   r.port == cycle.port;
        };
        const std::vector<JournalRecord>& records = history_.records;
        std::size_t latest = records.size();
        for (std::size_t i = records.size(); i-- > 0;) {
            if (ours(records[i]) &&
                (slots.count(records[i].from) != 0 || slots.count(records[i].to) != 0)) {
                latest = i;
                break;
            }
        }
        if (latest == records.size() || records[latest].cycle != cycle.slots) return;
        cycle.journaled = true;
        std::size_t toTemp = records.size();
        for (std::size_t i = latest + 1; i-- > 0;) {
            const JournalRecord& r = records[i];
            if (ours(r) && r.cycle == cycle.slots && r.temporary && slots.count(r.from) != 0) {
                toTemp = i;
                break;
            }
        }
        if (toTemp == records.size()) return;
        cycle.temp = records[toTemp].to;
        for (std::size_t i = toTemp + 1; i < records.size(); ++i) {
            const JournalRecord& r = records[i];
            if (ours(r) && r.cycle == cycle.slots && r.temporary && r.from == cycle.temp) {
                cycle.finalSent = true;
            }
        }
    }

    void AskMaster() {
        const StationMaster& m = wanted_.master;
        if (m.id || m.aux || m.settings) {
            if (master_.GetModuleId()) {
                masterId_ = master_.id;
            } else {
                Refuse("/master",
                       "the master does not answer: " + WithoutLineEnd(master_.errorText));
                return;
            }
        }
        if (m.aux) {
            if (master_.ReadAuxByte()) {
                masterAux_ = master_.auxByte;
            } else {
                Refuse("/master/aux",
                       "cannot read the master's aux byte: " + WithoutLineEnd(master_.errorText));
            }
        }
        if (m.settings) {
            if (!master_.ReadSettings(&masterSettings_)) {
                Refuse("/master/settings",
                       "cannot read the master's settings: " + WithoutLineEnd(master_.errorText));
            }
        }
    }

    void Probe(uint8_t port, uint8_t id) {
        if (probes_.emplace(Pair{port, id}, asks_.size()).second) {
            asks_.push_back({CM_CMD_GET_ID, port, id});
        }
    }

    // Every ID that tells where a child stands, the temporaries' candidates,
    // and the fields named, read where each child most likely answers (at
    // its old ID); one read elsewhere is asked again once it is known.
    void AskChildren() {
        std::map<uint8_t, std::size_t> cyclesOn;
        for (const Cycle& cycle : cycles_) {
            ++cyclesOn[cycle.port];
            if (cycle.temp >= 0) Probe(cycle.port, static_cast<uint8_t>(cycle.temp));
        }
        for (const StationPort& port : wanted_.ports) {
            for (const StationChild& child : port.children) {
                Probe(port.port, child.id);
                if (Moves(child)) Probe(port.port, *child.was);
            }
        }
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            const StationPort& port = wanted_.ports[p];
            const auto on = cyclesOn.find(port.port);
            if (on == cyclesOn.end()) continue;
            std::set<uint8_t> named = named_[port.port];
            for (const Cycle& cycle : cycles_) {
                if (cycle.port == port.port && cycle.temp >= 0) {
                    named.insert(static_cast<uint8_t>(cycle.temp));
                }
            }
            // One spare, in case one of them is taken.
            std::size_t wantedCount = on->second + 1;
            for (int id = CM_MASTER_ID - 1; id >= 0 && wantedCount > 0; --id) {
                if (named.count(static_cast<uint8_t>(id)) != 0) continue;
                candidates_[port.port].push_back(static_cast<uint8_t>(id));
                Probe(port.port, static_cast<uint8_t>(id));
                --wantedCount;
            }
        }
        firstReads_ = asks_.size();
        reads_.resize(wanted_.ports.size());
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            const StationPort& port = wanted_.ports[p];
            reads_[p].assign(port.children.size(), {-1, -1});
            for (std::size_t c = 0; c < port.children.size(); ++c) {
                const StationChild& child = port.children[c];
                if (child.aux) {
                    reads_[p][c].first = static_cast<long>(asks_.size());
                    asks_.push_back({CM_CMD_READ_AUX, port.port, Now(child)});
                }
                if (child.settings) {
                    reads_[p][c].second = static_cast<long>(asks_.size());
                    asks_.push_back({CM_CMD_READ_SETTINGS, port.port, Now(child)});
                }
            }
        }
        Asker asker(master_, asks_.size());
        asker.Run(asks_, answers_);
        plan_.forwardingRequests += asker.forwardingRequests;
        for (std::size_t i = 0; i < firstReads_; ++i) {
            if (answers_[i].kind == Answer::Kind::Unasked) {
                Refuse("",
                       "cannot ask " + At(asks_[i].port, asks_[i].id) + ": " + answers_[i].error);
                return;
            }
        }
    }

    // Every ID looked at here was probed; one that was not reads as unasked.
    const Answer& Probed(uint8_t port, uint8_t id) const {
        static const Answer unasked;
        const auto probe = probes_.find(Pair{port, id});
        return probe == probes_.end() ? unasked : answers_[probe->second];
    }
    bool Occupied(uint8_t port, uint8_t id) const { return Probed(port, id).Occupied(); }

    // The child of `r` answers at `id`: soundly, or the plan is refused.
    void Place(const Ref& r, uint8_t id) {
        at_[r.port][r.child] = id;
        const Answer& a = Probed(wanted_.ports[r.port].port, id);
        if (a.kind == Answer::Kind::Unsound) {
            Refuse(Place(r), "the child at " + At(wanted_.ports[r.port].port, id) +
                                 " answers wrongly: " + a.error);
        } else if (a.kind != Answer::Kind::Sound) {
            Refuse(Place(r), "no child answers at " + At(wanted_.ports[r.port].port, id));
        }
    }

    void ResolveFixed(std::size_t p) {
        const StationPort& port = wanted_.ports[p];
        for (std::size_t c = 0; c < port.children.size(); ++c) {
            if (!Moves(port.children[c])) Place({p, c}, port.children[c].id);
        }
    }

    void ResolveChain(const Chain& chain) {
        std::vector<std::size_t> free;
        for (std::size_t i = 0; i < chain.slots.size(); ++i) {
            if (!Occupied(chain.port, chain.slots[i])) free.push_back(i);
        }
        if (free.empty()) {
            Refuse(Place(chain.children[0]) + "/id",
                   "ID " + std::to_string(chain.slots[0]) + " on port " +
                       std::to_string(chain.port) + " is held by a module the file does not name");
            return;
        }
        if (free.size() > 1) {
            for (std::size_t i = 0; i < chain.children.size(); ++i) {
                if (!Occupied(chain.port, chain.slots[i]) &&
                    !Occupied(chain.port, chain.slots[i + 1])) {
                    Refuse(Place(chain.children[i]),
                           "no child answers at " + At(chain.port, chain.slots[i + 1]) +
                               " nor at its new ID " + std::to_string(chain.slots[i]));
                    return;
                }
            }
            Refuse(Place(chain.children[0]),
                   "IDs " + std::to_string(chain.slots[free[0]]) + " and " +
                       std::to_string(chain.slots[free[1]]) + " on port " +
                       std::to_string(chain.port) +
                       " are both free: the children of this chain do not answer where the file "
                       "puts them");
            return;
        }
        // Slot j free: the first j children have moved.
        const std::size_t j = free[0];
        for (std::size_t i = 0; i < chain.children.size(); ++i) {
            Place(chain.children[i], i < j ? chain.slots[i] : chain.slots[i + 1]);
        }
        chainDone_.push_back(j);
    }

    void ResolveCycle(Cycle& cycle) {
        const std::size_t k = cycle.slots.size();
        std::vector<std::size_t> free;
        for (std::size_t i = 0; i < k; ++i) {
            if (!Occupied(cycle.port, cycle.slots[i])) free.push_back(i);
        }
        const std::string where = Place(cycle.children[0]) + "/was";
        if (free.empty()) {
            if (cycle.journaled && cycle.temp < 0) {
                Refuse(where, "the journal's latest entry on the IDs of " + CycleText(cycle) +
                                  " is one of its moves, but it names no temporary ID");
                return;
            }
            const bool done = cycle.journaled && cycle.finalSent;
            cycle.next = done ? k + 1 : 0;
            for (std::size_t i = 0; i < k; ++i) {
                Place(cycle.children[i], done ? cycle.slots[(i + 1) % k] : cycle.slots[i]);
            }
            return;
        }
        if (!cycle.journaled || cycle.temp < 0) {
            Refuse(Place(cycle.children[free[0]]),
                   "no child answers at " + At(cycle.port, cycle.slots[free[0]]) + " (" +
                       CycleText(cycle) +
                       "): a cycle that stopped midway is found again only through the journal "
                       "of the apply that stopped");
            return;
        }
        if (free.size() > 1) {
            Refuse(where, "IDs " + std::to_string(cycle.slots[free[0]]) + " and " +
                              std::to_string(cycle.slots[free[1]]) + " of " + CycleText(cycle) +
                              " are both free: its children do not answer where its journal "
                              "puts them");
            return;
        }
        // m0 frees slots[0]; m_i (1 <= i < k) frees slots[k - i].
        if (named_[cycle.port].count(static_cast<uint8_t>(cycle.temp)) != 0) {
            Refuse(where, "the journal moved " + CycleText(cycle) + " through ID " +
                              std::to_string(cycle.temp) +
                              ", which the file now gives to a child of port " +
                              std::to_string(cycle.port));
            return;
        }
        const std::size_t s = free[0];
        cycle.next = s == 0 ? 1 : k - s + 1;
        cycle.tempId = static_cast<uint8_t>(cycle.temp);
        Place(cycle.children[0], cycle.tempId);
        for (std::size_t i = 1; i < k; ++i) {
            // children[i] moves in m(k - i).
            Place(cycle.children[i],
                  k - i < cycle.next ? cycle.slots[(i + 1) % k] : cycle.slots[i]);
        }
    }

    // A free T for each cycle not yet begun: the journal's own when it is
    // still free, else one of the port's free candidates, shared in turn by
    // the cycles when there are fewer than cycles.
    void ChooseTemporaries() {
        std::map<uint8_t, std::vector<uint8_t>> pool;
        for (const auto& [port, ids] : candidates_) {
            for (const uint8_t id : ids) {
                if (Probed(port, id).kind == Answer::Kind::Absent) pool[port].push_back(id);
            }
        }
        std::map<uint8_t, std::size_t> turn;
        for (Cycle& cycle : cycles_) {
            if (cycle.next != 0) continue;
            if (cycle.temp >= 0 && !Occupied(cycle.port, static_cast<uint8_t>(cycle.temp)) &&
                named_[cycle.port].count(static_cast<uint8_t>(cycle.temp)) == 0) {
                cycle.tempId = static_cast<uint8_t>(cycle.temp);
                continue;
            }
            const std::vector<uint8_t>& ids = pool[cycle.port];
            if (ids.empty()) {
                Refuse(Place(cycle.children[0]) + "/was",
                       "no free ID on port " + std::to_string(cycle.port) + " to move " +
                           CycleText(cycle) + " through");
                continue;
            }
            cycle.tempId = ids[turn[cycle.port]++ % ids.size()];
        }
    }

    // The aux bytes and settings named, where each child answers now.
    void ReadFields() {
        std::vector<Ask> again;
        std::vector<std::pair<long*, long>> moved;  // reads to point at the new answers
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            const StationPort& port = wanted_.ports[p];
            for (std::size_t c = 0; c < port.children.size(); ++c) {
                const uint8_t at = at_[p][c];
                if (at == Now(port.children[c])) continue;
                for (long* read : {&reads_[p][c].first, &reads_[p][c].second}) {
                    if (*read < 0) continue;
                    again.push_back(
                        {asks_[static_cast<std::size_t>(*read)].command, port.port, at});
                    moved.push_back({read, static_cast<long>(again.size() - 1)});
                }
            }
        }
        if (!again.empty()) {
            std::vector<Answer> answers;
            Asker asker(master_, again.size());
            asker.Run(again, answers);
            plan_.forwardingRequests += asker.forwardingRequests;
            for (const auto& [read, index] : moved) {
                *read = static_cast<long>(answers_.size());
                answers_.push_back(answers[static_cast<std::size_t>(index)]);
                asks_.push_back(again[static_cast<std::size_t>(index)]);
            }
        }
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            for (std::size_t c = 0; c < wanted_.ports[p].children.size(); ++c) {
                for (const long read : {reads_[p][c].first, reads_[p][c].second}) {
                    if (read < 0) continue;
                    const Answer& a = answers_[static_cast<std::size_t>(read)];
                    if (a.kind == Answer::Kind::Sound) continue;
                    const bool aux =
                        asks_[static_cast<std::size_t>(read)].command == CM_CMD_READ_AUX;
                    Refuse(ChildPlace(p, c) + (aux ? "/aux" : "/settings"),
                           std::string("cannot read the ") + (aux ? "aux byte" : "settings") +
                               " of the child at " + At(wanted_.ports[p].port, at_[p][c]) + ": " +
                               (a.error.empty() ? "it does not answer" : a.error));
                }
            }
        }
    }

    // The index of the child's ModuleChange, made when it has none yet.
    std::size_t ChangeOf(std::size_t p, std::size_t c) {
        if (changeOf_[p][c] < 0) {
            changeOf_[p][c] = static_cast<long>(plan_.changes.size());
            ModuleChange change;
            change.port = wanted_.ports[p].port;
            change.at = at_[p][c];
            change.id = wanted_.ports[p].children[c].id;
            change.place = ChildPlace(p, c);
            plan_.changes.push_back(std::move(change));
        }
        return static_cast<std::size_t>(changeOf_[p][c]);
    }

    // An ID move of the child (p, c), waiting for step `after`; returns its step.
    long Move(std::size_t p, std::size_t c, uint8_t from, uint8_t to, long after,
              const Cycle* cycle) {
        PlanStep step;
        step.field = StationField::Id;
        step.port = wanted_.ports[p].port;
        step.at = from;
        step.from = from;
        step.to = to;
        step.after = after;
        step.change = ChangeOf(p, c);
        if (cycle != nullptr) {
            step.cycle = cycle->slots;
            step.temporary = from == cycle->tempId || to == cycle->tempId;
        }
        plan_.steps.push_back(std::move(step));
        lastMove_[p][c] = static_cast<long>(plan_.steps.size() - 1);
        return lastMove_[p][c];
    }

    void MakeSteps() {
        changeOf_.resize(wanted_.ports.size());
        lastMove_.resize(wanted_.ports.size());
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            changeOf_[p].assign(wanted_.ports[p].children.size(), -1);
            lastMove_[p].assign(wanted_.ports[p].children.size(), -1);
        }
        const StationMaster& m = wanted_.master;
        const bool masterId = m.id && *m.id != masterId_;
        const bool masterAux = m.aux && *m.aux != masterAux_;
        const bool masterSettings = m.settings && !SameSettings(*m.settings, masterSettings_);
        if (masterId || masterAux || masterSettings) {
            ModuleChange change;
            change.master = true;
            change.place = "/master";
            change.at = masterId_;
            change.id = m.id ? *m.id : masterId_;
            plan_.changes.push_back(std::move(change));
        }
        const auto masterStep = [&](StationField field, uint8_t from, uint8_t to) {
            PlanStep step;
            step.master = true;
            step.field = field;
            step.from = from;
            step.to = to;
            step.change = 0;
            plan_.steps.push_back(std::move(step));
        };
        if (masterId) {
            masterStep(StationField::Id, masterId_, *m.id);
            plan_.changes[0].fields.push_back({StationField::Id, masterId_, *m.id, {}, {}});
        }
        if (masterAux) {
            masterStep(StationField::Aux, masterAux_, *m.aux);
            plan_.changes[0].fields.push_back({StationField::Aux, masterAux_, *m.aux, {}, {}});
        }

        // Changes come in the order of the file: make each child's first.
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            for (std::size_t c = 0; c < wanted_.ports[p].children.size(); ++c) {
                const StationChild& child = wanted_.ports[p].children[c];
                const bool aux = child.aux && *child.aux != Read(p, c, true).value;
                const bool settings =
                    child.settings && !SameSettings(*child.settings, Read(p, c, false).settings);
                if (at_[p][c] != child.id || aux || settings) ChangeOf(p, c);
            }
        }
        for (std::size_t i = 0; i < chains_.size(); ++i) {
            const Chain& chain = chains_[i];
            long after = -1;
            for (std::size_t n = chainDone_[i]; n < chain.children.size(); ++n) {
                const Ref& r = chain.children[n];
                after = Move(r.port, r.child, chain.slots[n + 1], chain.slots[n], after, nullptr);
            }
        }
        std::map<Pair, long> lastOnTemp;  // the final move of the cycle that used a T last
        for (Cycle& cycle : cycles_) {
            const std::size_t k = cycle.slots.size();
            if (cycle.next > k) continue;
            plan_.temporaries.push_back({cycle.port, cycle.tempId});
            const Pair temp{cycle.port, cycle.tempId};
            long after = cycle.next == 0 && lastOnTemp.count(temp) != 0 ? lastOnTemp[temp] : -1;
            for (std::size_t move = cycle.next; move <= k; ++move) {
                if (move == 0) {
                    const Ref& r = cycle.children[0];
                    after = Move(r.port, r.child, cycle.slots[0], cycle.tempId, after, &cycle);
                } else if (move < k) {
                    const std::size_t i = k - move;  // children[i] moves to slots[i + 1]
                    const Ref& r = cycle.children[i];
                    after = Move(r.port, r.child, cycle.slots[i], cycle.slots[(i + 1) % k], after,
                                 &cycle);
                } else {
                    const Ref& r = cycle.children[0];
                    after = Move(r.port, r.child, cycle.tempId, cycle.slots[1 % k], after, &cycle);
                }
            }
            lastOnTemp[temp] = after;
        }
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            for (std::size_t c = 0; c < wanted_.ports[p].children.size(); ++c) {
                if (at_[p][c] != wanted_.ports[p].children[c].id) {
                    plan_.changes[ChangeOf(p, c)].fields.push_back(
                        {StationField::Id, at_[p][c], wanted_.ports[p].children[c].id, {}, {}});
                }
            }
        }
        for (std::size_t p = 0; p < wanted_.ports.size(); ++p) {
            for (std::size_t c = 0; c < wanted_.ports[p].children.size(); ++c) {
                FieldSteps(p, c);
            }
        }
        if (masterSettings) {
            PlanStep step;
            step.master = true;
            step.field = StationField::Settings;
            step.fromSettings = masterSettings_;
            step.toSettings = *m.settings;
            plan_.steps.push_back(step);
            plan_.changes[0].fields.push_back(
                {StationField::Settings, 0, 0, masterSettings_, *m.settings});
        }
    }

    const Answer& Read(std::size_t p, std::size_t c, bool aux) const {
        static const Answer none;
        const long read = aux ? reads_[p][c].first : reads_[p][c].second;
        return read < 0 ? none : answers_[static_cast<std::size_t>(read)];
    }

    void FieldSteps(std::size_t p, std::size_t c) {
        const StationChild& child = wanted_.ports[p].children[c];
        const auto step = [&](StationField field) {
            PlanStep s;
            s.field = field;
            s.port = wanted_.ports[p].port;
            s.at = child.id;
            s.after = lastMove_[p][c];
            s.change = ChangeOf(p, c);
            return s;
        };
        if (child.aux && *child.aux != Read(p, c, true).value) {
            PlanStep s = step(StationField::Aux);
            s.from = Read(p, c, true).value;
            s.to = *child.aux;
            plan_.changes[s.change].fields.push_back({StationField::Aux, s.from, s.to, {}, {}});
            plan_.steps.push_back(std::move(s));
        }
        if (child.settings && !SameSettings(*child.settings, Read(p, c, false).settings)) {
            PlanStep s = step(StationField::Settings);
            s.fromSettings = Read(p, c, false).settings;
            s.toSettings = *child.settings;
            plan_.changes[s.change].fields.push_back(
                {StationField::Settings, 0, 0, s.fromSettings, s.toSettings});
            plan_.steps.push_back(std::move(s));
        }
    }

    Morlix& master_;
    const Station& wanted_;
    const ApplyHistory& history_;
    StationPlan plan_;
    std::vector<Chain> chains_;
    std::vector<std::size_t> chainDone_;  // per chain, the children already moved
    std::vector<Cycle> cycles_;
    std::vector<std::vector<uint8_t>> at_;  // where each child answers now
    std::vector<Ask> asks_;
    std::vector<Answer> answers_;
    std::size_t firstReads_ = 0;
    std::map<Pair, std::size_t> probes_;
    std::map<uint8_t, std::set<uint8_t>> named_;          // by port, every ID the file names there
    std::map<uint8_t, std::vector<uint8_t>> candidates_;  // temporaries to choose from, by port
    // Per child, the answers of its aux and settings reads, -1 when not named.
    std::vector<std::vector<std::pair<long, long>>> reads_;
    std::vector<std::vector<long>> changeOf_;
    std::vector<std::vector<long>> lastMove_;
    uint8_t masterId_ = 0;
    uint8_t masterAux_ = 0;
    ModuleSettings masterSettings_{};
};

}  // namespace

std::vector<StationProblem> JournalNeeds(const Station& wanted, const ApplyHistory& history) {
    if (history.kept || !CheckStation(wanted).empty()) return {};
    std::vector<Chain> chains;
    std::vector<Cycle> cycles;
    std::set<uint8_t> named;
    for (std::size_t p = 0; p < wanted.ports.size(); ++p) {
        FindMoves(wanted, p, chains, cycles, named);
    }
    return CycleRefusals(cycles);
}

StationPlan PlanStation(Morlix& master, const Station& wanted, const ApplyHistory& history) {
    return Planner(master, wanted, history).Run();
}

}  // namespace morlix::tree
