#include "morlix/emulator/state/emulated_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "state_files.h"
#include "state_json.h"

namespace morlix::emu::state {
namespace {

constexpr const char* kStateName = "emulated-bus.json";
constexpr const char* kLegacyName = "emulated-master-id";
constexpr const char* kTemporaryInfix = ".tmp.";
constexpr uint8_t kReservedId = 255;

// The ID file of earlier versions: one number from 0 to 254 and at most a
// newline after it.
bool ParseLegacyId(const std::string& text, uint8_t& id) {
    std::size_t i = 0;
    unsigned value = 0;
    for (; i < text.size() && i < 3 && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    const bool onlyLineEnd = i == text.size() || (i + 1 == text.size() && text[i] == '\n');
    if (i == 0 || !onlyLineEnd || value >= kReservedId) return false;
    id = static_cast<uint8_t>(value);
    return true;
}

// The lock file that holds one bridge for one program, named after its
// serial number; characters a file name may not hold go in hex.
std::string BridgeLockName(const std::string& serialNumber) {
    std::string name = "emulated-bus.";
    char hex[4];
    for (const char c : serialNumber) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            name += c;
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            name += hex;
        }
    }
    return name + ".lock";
}

// Moves a file that cannot be used out of the way, if it still holds what
// was read: another program may just have replaced it. The lock must be held.
std::string MoveAside(const std::string& path, const std::string& seen) {
    // An earlier damaged file stays as it is: the next free name is taken.
    std::string aside = path + ".damaged";
    for (int n = 1; Exists(aside) && n < 1000; ++n) {
        aside = path + ".damaged." + std::to_string(n);
    }
    std::string now;
    std::string error;
    if (ReadRegularFile(path, kMaxStateBytes, now, error) != ReadResult::Ok || now != seen) {
        return std::string();
    }
    if (!RenameWithoutReplacing(path, aside)) return std::string();
    return aside;
}

void RefuseUnreadable(const char* program, const std::string& path, const std::string& error) {
    std::fprintf(stderr,
                 "%s: %s cannot be read (%s); nothing is written and the file is left as it "
                 "is\n",
                 program, path.c_str(), error.c_str());
}

void RefuseNotRegular(const char* program, const std::string& path) {
    std::fprintf(stderr, "%s: %s is not a regular file; remove it to keep the emulated bus there\n",
                 program, path.c_str());
}

// The store behind the bus's change listener and its bridge holds: a
// module's memory is the file, read and written where the module is.
class Store : public emu::BridgeHolds {
  public:
    Store(std::string program, std::string directory, int stopStatus)
        : program_(std::move(program)), directory_(std::move(directory)), stopStatus_(stopStatus) {
        if (!directory_.empty()) path_ = InDirectory(directory_, kStateName);
    }

    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

    // A file found damaged at the start, moved aside by the first write.
    void MoveAsideAtFirstWrite(const std::string& path, const std::string& text) {
        damaged_.push_back({path, text});
    }

    // Writes the field that the module took into the file as it is now, and
    // nothing else; the whole bus only when there is no file yet (or only a
    // damaged one). Returns whether the write is kept: a module whose memory
    // fails does not take it.
    bool Save(const emu::BusState& state, emu::ChangedModule& which) {
        if (path_.empty()) {
            if (!warnedNoDirectory_) {
                std::fprintf(stderr, "%s: %s; the emulated bus is not kept\n", program_.c_str(),
                             NoStateDirectoryReason());
                warnedNoDirectory_ = true;
            }
            // Nowhere to keep it was said once; the run itself still has it.
            return true;
        }
        std::string error;
        if (!MakeDirectories(directory_, error)) {
            Fail(error);
            return false;
        }
        // Waiting for another program's save can take long: as long as the
        // host waits for the answer at most, and Ctrl-C and SIGTERM end the
        // wait, with nothing written and no reply sent.
        const DirectoryLock lock(directory_, which.answerWithinMs);
        if (!lock.held()) {
            // Busy memory gives no answer: the host's read runs into its timeout.
            if (lock.timedOut()) which.answers = false;
            Fail(lock.error());
            return false;
        }
        // Temporary files that a save killed outright (SIGKILL, a power cut)
        // left behind; under the lock no other save has one open.
        RemoveFilesStartingWith(directory_, std::string(kStateName) + kTemporaryInfix);
        for (const auto& file : damaged_) Report(file.first, MoveAside(file.first, file.second));
        damaged_.clear();

        std::string text;
        const ReadResult read = ReadRegularFile(path_, kMaxStateBytes, text, error);
        if (read == ReadResult::NotRegular) {
            Fail("it is not a regular file");
            return false;
        }
        if (read == ReadResult::Unreadable) {
            Fail("it cannot be read (" + error + "); nothing written, the file left as it is");
            return false;
        }
        const std::string* saved = &known_.text;
        std::string whole;
        if (read == ReadResult::Ok) {
            std::string why;
            const ParseResult parsed = Parse(text, why);
            if (parsed == ParseResult::NewerVersion) {
                Fail("it is in " + why + ", which this program does not know");
                return false;
            }
            if (parsed == ParseResult::Damaged) {
                const std::string aside = MoveAside(path_, known_.text);
                if (aside.empty()) {
                    Fail("it is damaged (" + why + ") and cannot be moved aside");
                    return false;
                }
                Report(path_, aside);
            } else {
                // Sound: only the bytes of the value written change, so keys
                // that this version does not know stay, and the layout.
                if (!WithWrite(known_.text, known_.bus, known_.places, state, which)) {
                    Fail("it no longer holds that module");
                    return false;
                }
            }
        }
        if (read != ReadResult::Ok || !known_.sound) {
            whole = StateText(state);
            saved = &whole;
        }
        // Should the write fail, what is known no longer matches the file,
        // which is then parsed again at the next read.
        if (!WriteAndReplace(path_, kTemporaryInfix, *saved, error)) {
            Fail(error);
            return false;
        }
        return true;
    }

    // What `text`, just read from the file, holds: the bus and its places
    // when it is sound, with `why` when it is not. The file is read again at
    // every open and save, since another program may have written it, but
    // parsed again only when its bytes differ from what was read or written
    // last: a full bus is megabytes of JSON, and a command writes one field.
    ParseResult Parse(std::string& text, std::string& why) {
        if (known_.sound && known_.text == text) return ParseResult::Ok;
        known_.sound = false;
        known_.text = std::move(text);
        const ParseResult parsed = ParseState(known_.text, known_.bus, why, &known_.places);
        known_.sound = parsed == ParseResult::Ok;
        return parsed;
    }

    // The bus of the text that Parse read last, with its bytes.
    const emu::BusState& knownBus() const { return known_.bus; }
    const std::string& knownText() const { return known_.text; }

    // Takes bridge `index` for this program while it is free, and hands the
    // bus what its modules keep now.
    bool Hold(std::size_t index, emu::BridgeState& state) override {
        if (directory_.empty()) return true;
        std::string error;
        if (!SafeDirectory(directory_, error)) {
            std::fprintf(stderr, "%s: bridge %s cannot be held: %s\n", program_.c_str(),
                         state.serialNumber.c_str(), error.c_str());
            return false;
        }
        auto lock = std::make_unique<FileLock>();
        // Where no state directory can be made no program can save, so there
        // is no write to keep apart: the bridge opens, and each save says
        // why it fails.
        if (MakeDirectories(directory_, error)) {
            const auto result = lock->TryLock(
                InDirectory(directory_, BridgeLockName(state.serialNumber)), true, error);
            // Held by another program: refused as a real bridge is, and the
            // program says what it says for that.
            if (result == FileLock::Result::Busy) return false;
            if (result == FileLock::Result::Failed) {
                std::fprintf(stderr, "%s: bridge %s cannot be held: %s\n", program_.c_str(),
                             state.serialNumber.c_str(), error.c_str());
                return false;
            }
            // A read-only bus: what only reads may still read it, and no
            // program can write there meanwhile.
            if (result == FileLock::Result::Unmakeable &&
                unheld_.insert(state.serialNumber).second) {
                std::fprintf(stderr,
                             "%s: bridge %s is opened without holding it against other "
                             "programs: its lock file cannot be made (%s)\n",
                             program_.c_str(), state.serialNumber.c_str(), error.c_str());
            }
        }
        std::string text;
        const ReadResult read = ReadRegularFile(path_, kMaxStateBytes, text, error);
        // The same rule as at the start, whenever the file turns unreadable
        // (too many files open, its mode changed): the bus it may hold is
        // never taken for the default one, and the program stops at once.
        if (read == ReadResult::NotRegular) {
            RefuseNotRegular(program_.c_str(), path_);
            std::_Exit(stopStatus_);
        }
        if (read == ReadResult::Unreadable) {
            RefuseUnreadable(program_.c_str(), path_, error);
            std::_Exit(stopStatus_);
        }
        std::string why;
        if (read == ReadResult::Ok && Parse(text, why) == ParseResult::Ok &&
            index < known_.bus.bridges.size() &&
            known_.bus.bridges[index].serialNumber == state.serialNumber) {
            state = known_.bus.bridges[index];
        }
        holds_[index] = std::move(lock);
        return true;
    }

    void Release(std::size_t index) override { holds_.erase(index); }

    bool HeldElsewhere(std::size_t index, const std::string& serialNumber) override {
        if (directory_.empty() || holds_.count(index) > 0) return false;
        FileLock probe;
        std::string error;
        return probe.TryLock(InDirectory(directory_, BridgeLockName(serialNumber)), false, error) ==
               FileLock::Result::Busy;
    }

  private:
    void Fail(const std::string& error) const {
        std::fprintf(stderr, "%s: cannot save the emulated bus to %s: %s\n", program_.c_str(),
                     path_.c_str(), error.c_str());
    }

    void Report(const std::string& path, const std::string& aside) const {
        if (!aside.empty()) {
            std::fprintf(stderr, "%s: moved the damaged %s to %s\n", program_.c_str(), path.c_str(),
                         aside.c_str());
        }
    }

    std::string program_;
    std::string directory_;
    std::string path_;
    std::vector<std::pair<std::string, std::string>> damaged_;
    int stopStatus_;
    std::map<std::size_t, std::unique_ptr<FileLock>> holds_;
    // The file as it was read or written last, and what it holds.
    struct {
        bool sound = false;  // bus and places hold what text does
        std::string text;
        emu::BusState bus;
        StatePlaces places;
    } known_;
    std::set<std::string> unheld_;  // bridges said to be opened without a hold
    bool warnedNoDirectory_ = false;
};

void ReportDamaged(const char* program, const std::string& path, const std::string& why) {
    std::fprintf(stderr,
                 "%s: %s %s; using the default emulated bus, and the file is moved aside at "
                 "the first write\n",
                 program, path.c_str(), why.c_str());
}

}  // namespace

std::string EmulatedStatePath() {
    const std::string directory = StateDirectory();
    return directory.empty() ? std::string() : InDirectory(directory, kStateName);
}

std::string EmulatedBridgeLockPath(const std::string& serialNumber) {
    const std::string directory = StateDirectory();
    return directory.empty() ? std::string() : InDirectory(directory, BridgeLockName(serialNumber));
}

int PrepareEmulatedBus(const char* programName, int stopStatus) {
    const char* program = programName != nullptr ? programName : "morlix";
    // The listener and the bus own the store: the bus calls it until exit.
    const auto store = std::make_shared<Store>(program, StateDirectory(), stopStatus);

    emu::Bus& bus = emu::Bus::Get();
    emu::BusState state = emu::DefaultBusState();
    if (!store->path().empty()) {
        const std::string& path = store->path();
        std::string text;
        std::string error;
        if (!SafeDirectory(store->directory(), error)) {
            std::fprintf(stderr, "%s: %s; nothing is read or written there\n", program,
                         error.c_str());
            return 1;
        }
        const ReadResult read = ReadRegularFile(path, kMaxStateBytes, text, error);
        if (read == ReadResult::NotRegular) {
            RefuseNotRegular(program, path);
            return 1;
        }
        // A file that could not be read for a moment may hold a whole bus:
        // the default one must never be saved over it.
        if (read == ReadResult::Unreadable) {
            RefuseUnreadable(program, path, error);
            return 1;
        }
        if (read == ReadResult::Ok) {
            std::string why;
            const ParseResult parsed = store->Parse(text, why);
            if (parsed == ParseResult::NewerVersion) {
                std::fprintf(stderr,
                             "%s: %s is in %s, which this program does not know; leaving it "
                             "alone\n",
                             program, path.c_str(), why.c_str());
                return 1;
            }
            if (parsed == ParseResult::Ok) {
                state = store->knownBus();
            } else {
                ReportDamaged(program, path, "is damaged (" + why + ")");
                store->MoveAsideAtFirstWrite(path, store->knownText());
            }
        } else {
            // No state yet: an ID file of earlier versions gives master 0 its ID.
            const std::string legacy = InDirectory(store->directory(), kLegacyName);
            const ReadResult legacyRead = ReadRegularFile(legacy, kMaxStateBytes, text, error);
            uint8_t id = 0;
            if (legacyRead == ReadResult::NotRegular) {
                RefuseNotRegular(program, legacy);
                return 1;
            }
            if (legacyRead == ReadResult::Unreadable) {
                RefuseUnreadable(program, legacy, error);
                return 1;
            }
            if (legacyRead == ReadResult::Ok && ParseLegacyId(text, id)) {
                state.bridges[0].master.id = id;
            } else if (legacyRead == ReadResult::Ok) {
                ReportDamaged(program, legacy, "does not hold an ID from 0 to 254");
                store->MoveAsideAtFirstWrite(legacy, text);
            }
        }
    }
    bus.Load(state);
    bus.SetChangeListener([store](const emu::BusState& now, emu::ChangedModule& which) {
        return store->Save(now, which);
    });
    bus.SetBridgeHolds(store);
    return 0;
}

}  // namespace morlix::emu::state
