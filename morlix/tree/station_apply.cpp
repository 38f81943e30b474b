// ApplyStation: a plan's writes, each read back in the forwarding request
// that carries it, each heard by the journal before it goes and after.
#include <algorithm>
#include <cstring>

#include "morlix/master/child_batch.h"
#include "morlix/tree/message_text.h"
#include "morlix/tree/station.h"
#include "morlix/tree/station_ask.h"

namespace morlix::tree {

namespace {

// Bytes a write and its read-back add to a forwarding request, each way:
// per sub-request 6 bytes of head and its frame (command, data, sum) going,
// 4 bytes of head and its reply frame (data, status, sum) coming back.
struct Room {
    unsigned tx;
    unsigned rx;
};

Room PairRoom(StationField field) {
    const unsigned readTx = 6 + 2;
    if (field == StationField::Settings) return {6 + 14 + readTx, 4 + 2 + 4 + 14};
    return {6 + 3 + readTx, 4 + 2 + 4 + 3};
}

// A forwarding request: the command byte and the count going, the master's
// status byte coming back, 256 bytes at most each way.
constexpr unsigned kFrame = 256;
constexpr unsigned kTxStart = 2;
constexpr unsigned kRxStart = 1;

std::string At(uint8_t port, uint8_t id) { return std::to_string(port) + ":" + std::to_string(id); }

class Applier {
  public:
    Applier(Morlix& master, const StationPlan& plan, const JournalHook& hook)
        : master_(master),
          plan_(plan),
          hook_(hook),
          batch_(master, CHILD_BATCH_DEFAULT_CAPACITY),
          state_(plan.steps.size(), State::Waiting),
          height_(plan.steps.size(), 1),
          writes_(plan.steps.size(), -1),
          reads_(plan.steps.size(), -1) {
        result_.steps.resize(plan.steps.size());
        queued_.reserve(CHILD_BATCH_DEFAULT_CAPACITY);
        unconfirmed_.reserve(CHILD_BATCH_DEFAULT_CAPACITY);
    }

    ApplyResult Run() {
        const std::size_t n = plan_.steps.size();
        const char* refusal =
            !plan_.refusals.empty() ? "not written: the plan was refused" : Misfit();
        if (refusal != nullptr) {
            for (StepOutcome& outcome : result_.steps) outcome.error = refusal;
            return std::move(result_);
        }
        for (std::size_t i = n; i-- > 0;) {
            const long after = plan_.steps[i].after;
            if (after >= 0) {
                std::size_t& h = height_[static_cast<std::size_t>(after)];
                h = std::max(h, height_[i] + 1);
            }
        }
        order_.reserve(n);
        // The master's ID and aux byte, the children's IDs, their aux bytes
        // and settings, the master's settings last: they set the bridge's
        // timeouts, which the exchanges before should not wait by.
        for (std::size_t i = 0; i < n && Going(); ++i) {
            if (plan_.steps[i].master && plan_.steps[i].field != StationField::Settings) Direct(i);
        }
        Children(true);
        Children(false);
        for (std::size_t i = 0; i < n && Going(); ++i) {
            if (plan_.steps[i].master && plan_.steps[i].field == StationField::Settings) Direct(i);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (state_[i] != State::Waiting) continue;
            result_.steps[i].error = result_.stopped ? "not written: the apply was stopped"
                                     : result_.masterLost
                                         ? "not written: the master stopped answering"
                                         : "not written: the step it waits for was not done";
        }
        for (const StepOutcome& outcome : result_.steps) {
            if (outcome.result == StepOutcome::Result::Done) ++result_.done;
        }
        return std::move(result_);
    }

  private:
    enum class State : uint8_t { Waiting, Queued, Done, Failed, NotWritten };

    // Why the steps cannot be carried out as they stand: each must wait only
    // for a step before it, so that the waits end.
    const char* Misfit() const {
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            const long after = plan_.steps[i].after;
            if (after < -1 || after >= static_cast<long>(i)) {
                return "not written: a step of the plan waits for one that does not come before it";
            }
        }
        return nullptr;
    }

    bool Going() const { return !result_.stopped && !result_.masterLost; }

    JournalEntry Entry(std::size_t i) const {
        const PlanStep& s = plan_.steps[i];
        JournalEntry e;
        e.master = s.master;
        e.port = s.port;
        e.id = s.master ? master_.id : s.at;
        e.field = s.field;
        e.from = s.from;
        e.to = s.to;
        if (s.field == StationField::Settings) {
            e.fromSettings = &s.fromSettings;
            e.toSettings = &s.toSettings;
        }
        e.temporary = s.temporary;
        e.cycle = s.cycle.empty() ? nullptr : s.cycle.data();
        e.cycleLength = s.cycle.size();
        return e;
    }

    // Tells the journal a write is about to go; false when it stops the apply.
    bool Sending(std::size_t i) {
        if (!hook_) return true;
        const JournalEntry e = Entry(i);
        if (hook_(e)) return true;
        result_.stopped = true;
        return false;
    }

    void Settle(std::size_t i, JournalEntry::Result kind, std::string why) {
        StepOutcome& outcome = result_.steps[i];
        if (kind == JournalEntry::Result::Done) {
            state_[i] = State::Done;
            outcome.result = StepOutcome::Result::Done;
        } else {
            state_[i] = State::Failed;
            outcome.result = StepOutcome::Result::Failed;
            outcome.error = std::move(why);
        }
        if (!hook_) return;
        JournalEntry e = Entry(i);
        e.phase = JournalEntry::Phase::ReadBack;
        e.result = kind;
        e.error = outcome.error.c_str();
        hook_(e);
    }

    // Waits on a step that failed or was not written: not written either.
    bool Blocked(std::size_t i) {
        const long after = plan_.steps[i].after;
        if (after < 0) return false;
        const State before = state_[static_cast<std::size_t>(after)];
        if (before != State::Failed && before != State::NotWritten) return false;
        state_[i] = State::NotWritten;
        const PlanStep& s = plan_.steps[static_cast<std::size_t>(after)];
        result_.steps[i].error =
            s.field == StationField::Id
                ? "not written: " + (s.master ? std::string("the master") : At(s.port, s.from)) +
                      " was not moved to " + std::to_string(s.to)
                : std::string("not written: the step it waits for was not done");
        return true;
    }

    void Direct(std::size_t i) {
        if (Blocked(i) || !Sending(i)) return;
        const PlanStep& s = plan_.steps[i];
        int wrote = 0;
        int read = 0;
        bool same = false;
        ModuleSettings back{};
        switch (s.field) {
            case StationField::Id:
                wrote = master_.SetModuleId(s.to);
                read = master_.GetModuleId();
                same = read && master_.id == s.to;
                break;
            case StationField::Aux:
                wrote = master_.WriteAuxByte(s.to);
                read = master_.ReadAuxByte();
                same = read && master_.auxByte == s.to;
                break;
            case StationField::Settings:
                wrote = master_.WriteSettings(&s.toSettings);
                read = master_.ReadSettings(&back);
                same = read && SameSettings(back, s.toSettings);
                break;
        }
        if (same) {
            Settle(i, JournalEntry::Result::Done, "");
        } else if (read) {
            Settle(i, JournalEntry::Result::NotTaken, "the master did not take it");
        } else {
            const std::string why = WithoutLineEnd(master_.errorText);
            Settle(i, JournalEntry::Result::Failed,
                   std::string(wrote ? "it could not be read back: " : "") + why);
        }
    }

    // The children's ID moves (`ids`), or their aux bytes and settings, in
    // full forwarding requests: the longest waits first, each step once the
    // one it waits for is done.
    void Children(bool ids) {
        order_.clear();
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            const PlanStep& s = plan_.steps[i];
            if (!s.master && (s.field == StationField::Id) == ids) order_.push_back(i);
        }
        std::stable_sort(order_.begin(), order_.end(),
                         [this](std::size_t a, std::size_t b) { return height_[a] > height_[b]; });
        // Steps before `first` are settled: a tree of thousands of moves is
        // not walked from its start for every forwarding request.
        std::size_t first = 0;
        while (Going()) {
            batch_.Clear();
            queued_.clear();
            Room used{kTxStart, kRxStart};
            while (first < order_.size() && state_[order_[first]] != State::Waiting) ++first;
            for (std::size_t n = first; n < order_.size(); ++n) {
                const std::size_t i = order_[n];
                if (state_[i] != State::Waiting || Blocked(i)) continue;
                const long after = plan_.steps[i].after;
                if (after >= 0 && state_[static_cast<std::size_t>(after)] != State::Done) continue;
                const Room pair = PairRoom(plan_.steps[i].field);
                if (used.tx + pair.tx > kFrame || used.rx + pair.rx > kFrame ||
                    queued_.size() * 2 + 2 > static_cast<std::size_t>(batch_.Capacity())) {
                    continue;
                }
                if (!Sending(i)) break;
                Queue(i);
                used.tx += pair.tx;
                used.rx += pair.rx;
            }
            if (queued_.empty()) return;
            const int sent = batch_.Send();
            result_.forwardingRequests += static_cast<std::size_t>(batch_.ForwardingRequests());
            if (!sent && !master_.GetModuleId()) result_.masterLost = true;
            Take();
        }
    }

    void Queue(std::size_t i) {
        const PlanStep& s = plan_.steps[i];
        state_[i] = State::Queued;
        queued_.push_back(i);
        // The read-back travels behind its write, at the ID the write leaves.
        switch (s.field) {
            case StationField::Id:
                writes_[i] = batch_.SetModuleId(s.port, s.at, s.to);
                reads_[i] = batch_.GetModuleId(s.port, s.to);
                break;
            case StationField::Aux:
                writes_[i] = batch_.WriteAuxByte(s.port, s.at, s.to);
                reads_[i] = batch_.ReadAuxByte(s.port, s.at);
                break;
            case StationField::Settings:
                writes_[i] = batch_.WriteSettings(s.port, s.at, &s.toSettings);
                reads_[i] = batch_.ReadSettings(s.port, s.at);
                break;
        }
    }

    static std::string Why(const ChildResult& r) {
        std::string why = WithoutLineEnd(r.errorText);
        return why.empty() ? ChildBatchFailureName(r.failure) : why;
    }

    void Take() {
        unconfirmed_.clear();
        for (const std::size_t i : queued_) {
            const PlanStep& s = plan_.steps[i];
            ChildResult write{};
            ChildResult read{};
            const bool written =
                batch_.Result(writes_[i], &write) && write.outcome == CHILD_BATCH_DONE;
            const bool readBack =
                batch_.Result(reads_[i], &read) && read.outcome == CHILD_BATCH_DONE;
            bool same = false;
            if (readBack) {
                same = s.field == StationField::Settings ? SameSettings(read.settings, s.toSettings)
                                                         : read.value == s.to;
            }
            if (written && same) {
                Settle(i, JournalEntry::Result::Done, "");
            } else if (s.field == StationField::Id && !result_.masterLost) {
                // A read-back that can be believed settles it; one that was
                // lost or shifted is asked again.
                unconfirmed_.push_back(i);
            } else if (readBack) {
                Settle(i, JournalEntry::Result::NotTaken,
                       written ? "it read back as another value" : "it was refused: " + Why(write));
            } else {
                Settle(i, JournalEntry::Result::Failed,
                       std::string(written ? "it could not be read back: " : "") +
                           Why(written ? read : write));
            }
        }
        if (unconfirmed_.empty()) return;
        // Each move is asked at its new and its old ID, alone where a reply
        // could not be believed.
        asks_.clear();
        for (const std::size_t i : unconfirmed_) {
            asks_.push_back({CM_CMD_GET_ID, plan_.steps[i].port, plan_.steps[i].to});
            asks_.push_back({CM_CMD_GET_ID, plan_.steps[i].port, plan_.steps[i].from});
        }
        Asker asker(master_, asks_.size());
        asker.Run(asks_, answers_);
        result_.forwardingRequests += asker.forwardingRequests;
        if (asker.masterLost) result_.masterLost = true;
        for (std::size_t n = 0; n < unconfirmed_.size(); ++n) {
            const std::size_t i = unconfirmed_[n];
            const PlanStep& s = plan_.steps[i];
            const Answer& atNew = answers_[2 * n];
            const Answer& atOld = answers_[2 * n + 1];
            ChildResult write{};
            batch_.Result(writes_[i], &write);
            const std::string written =
                write.outcome == CHILD_BATCH_DONE ? std::string() : ": " + Why(write);
            if (atNew.kind == Answer::Kind::Sound) {
                Settle(i, JournalEntry::Result::Done, "");
            } else if (atOld.kind == Answer::Kind::Sound && atNew.kind == Answer::Kind::Absent) {
                Settle(i, JournalEntry::Result::NotTaken,
                       "it still answers at its old ID " + std::to_string(s.from) + written);
            } else if (atNew.kind == Answer::Kind::Unasked || atOld.kind == Answer::Kind::Unasked) {
                Settle(i, JournalEntry::Result::Failed,
                       "it could not be read back: " +
                           (atNew.kind == Answer::Kind::Unasked ? atNew.error : atOld.error));
            } else {
                Settle(i, JournalEntry::Result::Failed,
                       "it answers at neither " + std::to_string(s.from) + " nor " +
                           std::to_string(s.to) + written);
            }
        }
    }

    Morlix& master_;
    const StationPlan& plan_;
    const JournalHook& hook_;
    ChildBatch batch_;
    std::vector<State> state_;
    std::vector<std::size_t> height_;  // the longest line of steps waiting on each
    std::vector<int> writes_;
    std::vector<int> reads_;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> queued_;
    std::vector<std::size_t> unconfirmed_;
    std::vector<Ask> asks_;
    std::vector<Answer> answers_;
    ApplyResult result_;
};

}  // namespace

ApplyResult ApplyStation(Morlix& master, const StationPlan& plan, const JournalHook& hook) {
    return Applier(master, plan, hook).Run();
}

}  // namespace morlix::tree
