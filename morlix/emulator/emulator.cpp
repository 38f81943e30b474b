/*
 * Models USB bridges in process, each with a master module and its children, and answers the D2XX
 * calls from them. A call takes the bus lock through BusAccess::Enter and finds its bridge by
 * handle; a write feeds ModuleFirmware::Receive, whose answer becomes the pending reply that later
 * reads take. Time is modeled: threads and bridges have clocks that calls move on instead of
 * waiting. A command that changes what a module keeps passes the change listener, which can have
 * it undone. Functions with Locked in their name expect the bus mutex to be held.
 */
#include "morlix/emulator/emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "morlix/platform/common/text_cut.h"

namespace emu {

namespace {

// Request data bytes of each command code on the wire; the forwarding request
// (8) carries its own lengths and codes beyond 10 are unknown.
constexpr int kVariableLength = -1;
// Bounds a whole forwarding request, its code and count bytes included.
constexpr std::size_t kMasterFrameSize = 256;
// Like kVariableLength this is negative, so neither can be taken for a length and a single test
// for below 0 catches both, as AnswerChildFrame does.
constexpr int kNoSuchCommand = -2;
// Counts the data alone. Command 9 gives 12, which makes 13 bytes when sent to a master and 14 in
// a child's frame, where a checksum follows.
int RequestDataLength(uint8_t command) {
    switch (command) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 10:
            return 0;
        case 4:
        case 7:
            return 1;
        case 9:
            return 12;
        case 8:
            return kVariableLength;
        default:
            return kNoSuchCommand;
    }
}

constexpr uint8_t kForward = 8;

// The commands that change what a module keeps: its ID, aux byte, settings.
bool Writes(uint8_t command) { return command == 4 || command == 7 || command == 9; }
// Command 4 refuses this ID. The constructor and Restore store an ID as given.
constexpr uint8_t kReservedId = 255;

// The firmware's own frame sum, kept apart from the library's on purpose.
uint8_t Sum(const uint8_t* bytes, std::size_t length) {
    // The sum is formed in an unsigned and cut to its low 8 bits: 07 FF adds up to 262, which
    // leaves 6.
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Low byte first, so 34 12 reads as 0x1234. Both bytes must be there.
uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Low byte first, low 16 bits only: 300 goes out as 2C 01.
void PushLe16(std::vector<uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

// --- Module firmware ---------------------------------------------------------

ModuleFirmware::ModuleFirmware(uint8_t moduleId) : id(moduleId) {}

// Runs one complete request and appends only the reply's data; the status is returned so that the
// caller can place it behind the data. data must hold as many bytes as RequestDataLength gives for
// the command, because commands 4, 7 and 9 read them without looking at length.
uint8_t ModuleFirmware::Execute(uint8_t command, const uint8_t* data, std::size_t length,
                                std::vector<uint8_t>& reply) {
    (void)length;  // the caller has checked it against the command
    commands.push_back(command);
    switch (command) {
        case 0:
        case 1:
        case 3:
            // Open, close and command 3 answer their own code, which the host checks.
            reply.push_back(command);
            break;
        case 4:
            // Refused before the assignment, so the old ID stays. An accepted ID counts at once:
            // FindChild reads it live, so a later sub-request in the same batch already has to use
            // the new one.
            if (data[0] == kReservedId) return kStatusRefused;
            id = data[0];
            break;
        case 5:
            reply.push_back(id);
            break;
        case 6:
            reply.push_back(auxByte);
            break;
        case 7:
            auxByte = data[0];
            break;
        case 9:
            std::memcpy(settings, data, sizeof settings);
            break;
        case 10:
            reply.insert(reply.end(), settings, settings + sizeof settings);
            break;
        default:  // 2: a reset keeps the module's state
            break;
    }
    return kStatusOk;
}

// Measures the first request in pending_: its length once it is all there, 0 while bytes are
// missing, kUnknownLength when no length can be told. It changes nothing, so Receive can ask again
// whenever more bytes have come.
std::size_t ModuleFirmware::PendingRequestLength() const {
    const std::size_t have = pending_.size();
    if (have == 0) return 0;
    const int dataLength = RequestDataLength(pending_[0]);
    if (dataLength == kNoSuchCommand) return kUnknownLength;
    if (dataLength != kVariableLength) {
        // The code byte and its data: command 4 needs 2 bytes, so a lone 04 gives 0 and waits for
        // the new ID.
        const std::size_t need = 1 + static_cast<std::size_t>(dataLength);
        return have >= need ? need : 0;
    }
    // Forwarding: 08, count, then per sub-request a 6-byte head and its frame.
    if (have < 2) return 0;
    // For 08 01, then the head 02 05 02 00 03 00, then the frame 05 05, there is one sub-request
    // to port 2, ID 5, with frame length 2. at goes from 2 to 2 + 6 + 2 = 10, the whole length. A
    // count of 0 makes a request of 2 bytes.
    std::size_t at = 2;
    for (unsigned i = 0; i < pending_[1]; ++i) {
        if (have < at + 6) return 0;
        // The frame length is read only once the 6-byte head is in. The limit is then tested
        // before waiting for the frame: in a first sub-request, length 248 ends at 256 and is
        // accepted, while 249 ends at 257 and is given up at once.
        at += 6 + Le16(&pending_[at + 2]);
        // A module's receive buffer holds one master frame of 256 bytes; a
        // request claiming more can never complete, so it is framed as lost.
        if (at > kMasterFrameSize) return kUnknownLength;
        if (have < at) return 0;
    }
    return at;
}

// Requests may arrive split over several writes or several in one. Bytes gather in pending_, and
// each request that is complete is answered in order: 05 06 in one write yields the ID, a status,
// the aux byte and a status. An incomplete rest stays for the next call.
void ModuleFirmware::Receive(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out) {
    if (length == 0) return;
    received.insert(received.end(), data, data + length);
    pending_.insert(pending_.end(), data, data + length);
    for (;;) {
        const std::size_t need = PendingRequestLength();
        if (need == 0) return;
        if (need == kUnknownLength) {
            // Without a length the firmware cannot find the next request, so
            // whatever came with the unknown code is lost.
            pending_.clear();
            out.push_back(kStatusUnknownCommand);
            return;
        }
        const uint8_t command = pending_[0];
        if (command == kForward) {
            Forward(pending_.data(), need, out);
        } else {
            // The inner call runs first and appends the reply data to out, and the status it
            // returns goes behind that. A module with ID 1 answers command 5 with 01 and then
            // kStatusOk.
            out.push_back(ExecuteKept(command, pending_.data() + 1, need - 1, out));
        }
        // The request is erased only now because it was read in place. need is at least 1 here, so
        // each round shortens pending_ and the loop comes to an end.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
    }
}

void ModuleFirmware::Forward(const uint8_t* request, std::size_t length,
                             std::vector<uint8_t>& out) {
    (void)length;  // PendingRequestLength has walked every sub-request within it
    // Code 8 does not pass through Execute, which logs the other commands, so it is logged here.
    commands.push_back(kForward);
    bool lineCut = false;
    std::size_t at = 2;
    for (unsigned i = 0; i < request[1]; ++i) {
        const uint8_t port = request[at];
        const uint8_t childId = request[at + 1];
        const uint16_t frameLength = Le16(&request[at + 2]);
        // request[at + 4], the reply length the host expects, is not needed: a
        // module knows how long its own answer is.
        const uint8_t* frame = &request[at + 6];
        at += 6 + frameLength;

        ModuleFirmware* child = FindChild(port, childId);
        // A missing child neither runs its frame nor gets a block in the answer. A port and ID
        // that no child has are different: they get a block with reply length 0.
        if (child != nullptr && child->fault == ChildFault::Missing) continue;
        std::vector<uint8_t> reply;
        // This comes before the lineCut test on purpose of order: children behind a cut still run
        // their frames and change their state, and only their answers fail to get out.
        if (child != nullptr) reply = child->AnswerChildFrame(frame, frameLength);
        if (lineCut) continue;
        out.push_back(port);
        out.push_back(childId);
        // The length is that of the whole reply, also when its last byte is then held back: a
        // CutShort reply of 3 bytes is announced as 03 00 and followed by 2 bytes. After that
        // nothing more is sent, not even the closing status.
        PushLe16(out, reply.size());
        if (child != nullptr && child->fault == ChildFault::CutShort && !reply.empty()) {
            out.insert(out.end(), reply.begin(), reply.end() - 1);
            lineCut = true;
        } else {
            out.insert(out.end(), reply.begin(), reply.end());
        }
    }
    if (!lineCut) out.push_back(kStatusOk);
}

// Builds a child's reply as data, status and a sum over both. The frame 05 05, command 5 and its
// sum, makes a child with ID 5 reply with 05, kStatusOk and their sum, 3 bytes in all. A frame
// that fails a check gets an error status in the same form, without data.
std::vector<uint8_t> ModuleFirmware::AnswerChildFrame(const uint8_t* frame, std::size_t length) {
    if (length > 0) received.insert(received.end(), frame, frame + length);
    std::vector<uint8_t> reply;
    uint8_t status;
    // The length test has to come first: for an empty frame length - 1 would wrap round and the
    // sum would run past the buffer. A code and its sum are the shortest frame there is.
    if (length < 2 || Sum(frame, length - 1) != frame[length - 1]) {
        status = kStatusBadChecksum;
    } else {
        const uint8_t command = frame[0];
        const int dataLength = RequestDataLength(command);
        // What lies between the code and the sum. It must match the command exactly, since Execute
        // relies on the data being there; a frame of 3 bytes for command 5 has one too many and
        // gets kStatusBadLength.
        const std::size_t have = length - 2;
        if (dataLength < 0) {
            // Children carry no batches of their own.
            status = kStatusUnknownCommand;
        } else if (have != static_cast<std::size_t>(dataLength)) {
            status = kStatusBadLength;
        } else if (fault == ChildFault::BadStatus) {
            // A module that says it failed has not changed anything.
            const uint8_t keptId = id;
            const uint8_t keptAux = auxByte;
            uint8_t keptSettings[sizeof settings];
            std::memcpy(keptSettings, settings, sizeof settings);
            // Execute is called directly, so the write listener does not hear of a change that is
            // about to be undone. The reply data and the entry in commands remain, and the status
            // is what tells of the failure.
            Execute(command, frame + 1, have, reply);
            id = keptId;
            auxByte = keptAux;
            std::memcpy(settings, keptSettings, sizeof settings);
            status = kStatusFailed;
        } else {
            status = ExecuteKept(command, frame + 1, have, reply);
        }
    }
    // The extra byte goes in ahead of the status and the sum. The sum therefore covers it and
    // holds, and the length alone is off.
    if (fault == ChildFault::WrongLength) reply.push_back(0);
    reply.push_back(status);
    const uint8_t sum = Sum(reply.data(), reply.size());
    // Adding 1 modulo 256 is sure to give a different byte: a sum of 255 becomes 0.
    reply.push_back(fault == ChildFault::BadChecksum ? static_cast<uint8_t>(sum + 1) : sum);
    return reply;
}

// The child takes the listener its parent has at this moment; one set later reaches it through
// SetWriteListener. Children are held by pointer, so the returned reference stays valid when more
// are added.
ModuleFirmware& ModuleFirmware::AddChild(uint8_t port, uint8_t childId) {
    children_.emplace_back(port, std::make_unique<ModuleFirmware>(childId));
    children_.back().second->writeListener_ = writeListener_;
    return *children_.back().second;
}

void ModuleFirmware::SetWriteListener(std::function<bool(ModuleFirmware&)> listener) {
    // The children get their copies before the move below empties the parameter, and each hands it
    // on to its own children in the same way.
    for (auto& entry : children_) entry.second->SetWriteListener(listener);
    writeListener_ = std::move(listener);
}

uint8_t ModuleFirmware::ExecuteKept(uint8_t command, const uint8_t* data, std::size_t length,
                                    std::vector<uint8_t>& reply) {
    // Copied before the command runs, because the listener is shown the module with the write
    // already in place and may then refuse it.
    const uint8_t keptId = id;
    const uint8_t keptAux = auxByte;
    uint8_t keptSettings[sizeof settings];
    std::memcpy(keptSettings, settings, sizeof settings);
    const uint8_t status = Execute(command, data, length, reply);
    // Read from left to right: only a write that succeeded reaches the listener, and with no
    // listener it stands. When the listener returns false, the values are put back below. The
    // writing commands append no reply data, so nothing has to be taken back from reply.
    if (status != kStatusOk || !Writes(command) || !writeListener_ || writeListener_(*this)) {
        return status;
    }
    id = keptId;
    auxByte = keptAux;
    std::memcpy(settings, keptSettings, sizeof settings);
    return kStatusFailed;
}

ModuleFirmware* ModuleFirmware::FindChild(uint8_t port, uint8_t childId) {
    // Compares the ID a child has now, which command 4 may have changed since it was added. Of two
    // children with the same port and ID the one attached first is found.
    for (auto& entry : children_) {
        if (entry.first == port && entry.second->id == childId) return entry.second.get();
    }
    return nullptr;
}

// --- Bus ---------------------------------------------------------------------

namespace {

// Takes only what is kept between runs; the received bytes, the command log, a half-received
// request and a child's fault are left out.
ModuleState StateOf(const ModuleFirmware& module) {
    ModuleState state;
    state.id = module.id;
    state.auxByte = module.auxByte;
    std::memcpy(state.settings.data(), module.settings, sizeof module.settings);
    return state;
}

// Sets the fields without running a command, so the write listener is not called and the command
// log does not grow.
void Restore(ModuleFirmware& module, const ModuleState& state) {
    module.id = state.id;
    module.auxByte = state.auxByte;
    std::memcpy(module.settings, state.settings.data(), sizeof module.settings);
}

std::string DefaultSerial(std::size_t index) {
    char text[16];
    // Counts from 1, so index 0 gives MLX00001. The remainder holds the number to five digits,
    // which always fits the buffer; index 99999 comes out as MLX00000.
    std::snprintf(text, sizeof text, "MLX%05u", static_cast<unsigned>((index + 1) % 100000));
    return text;
}

// Bus 1 + i / 15, port i % 15 + 1, in the location-ID encoding of d2xx.h.
uint32_t DefaultLocation(std::size_t index) {
    // Index 16 gives bus 2, port 2. The mask keeps the bus number in 8 bits, so at index 3825,
    // where it would be 256, it comes back to 0.
    const uint32_t busNumber = static_cast<uint32_t>(1 + index / 15) & 0xFF;
    const uint32_t port = static_cast<uint32_t>(index % 15 + 1);
    return busNumber << FT_LOCATION_BUS_SHIFT |
           port << (FT_LOCATION_BUS_SHIFT - FT_LOCATION_PORT_BITS);
}

}  // namespace

BusState DefaultBusState() {
    BusState state;
    BridgeState first;
    first.serialNumber = "MLX00001";
    first.description = kDefaultDescription;
    first.master.id = 1;
    // Pairs of port and ID. ID 5 may appear twice because FindChild wants the port to agree as
    // well.
    for (const auto& child : {std::pair<uint8_t, uint8_t>{1, 5}, {2, 5}, {2, 12}}) {
        ChildState childState;
        childState.port = child.first;
        childState.module.id = child.second;
        first.children.push_back(childState);
    }
    BridgeState second;
    second.serialNumber = "MLX00002";
    second.description = kDefaultDescription;
    second.master.id = 2;
    ChildState lone;
    lone.port = 1;
    lone.module.id = 3;
    second.children.push_back(lone);
    state.bridges.push_back(first);
    state.bridges.push_back(second);
    return state;
}

// One bus serves the whole process. It is built at the first call, and the language sees to it
// that this happens once even when threads arrive together.
Bus& Bus::Get() {
    static Bus bus;
    return bus;
}

void Bus::ClearLocked() {
    // Marks the bus as set up although it is empty, so a bus that a test has cleared stays empty
    // instead of receiving the default bridges at its next call. The change listener and the holds
    // object are kept.
    setUp_ = true;
    // The holds are given back while sessions_ still says which bridges are open; it is emptied
    // just below.
    if (holds_) {
        for (const auto& session : sessions_) holds_->Release(session.second);
    }
    bridges_.clear();
    log_.clear();
    faults_.clear();
    sessions_.clear();
    deviceInfo_.clear();
    deviceInfoTaken_ = false;
    // The thread that clears or loads the bus becomes the main one, whose clock starts at 0 and
    // from which other threads take their first time.
    mainThread_ = std::this_thread::get_id();
    mainNowNs_ = 0;
    latestNs_ = 0;
    ++generation_;  // every other thread's clock starts afresh
    // nextHandle_ runs on: handles from before stay invalid.
}

void Bus::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearLocked();
}

Bridge& Bus::AttachLocked(uint8_t moduleId, bool openable) {
    // Attaching counts as setting up, so the first Attach on an untouched bus gives a bus with
    // that one bridge, without the default ones.
    setUp_ = true;
    const std::size_t index = bridges_.size();
    // Held by pointer, so a reference from an earlier Attach stays valid while the vector grows.
    // It ends when the bus is cleared or loaded.
    bridges_.push_back(std::make_unique<Bridge>(moduleId));
    Bridge& added = *bridges_.back();
    added.openable = openable;
    added.serialNumber = DefaultSerial(index);
    added.locationId = DefaultLocation(index);
    // Must be in place before children are added, since AddChild passes on the listener it finds.
    // It brings writes by the master and its children to ModuleWrote.
    added.module.SetWriteListener([this](ModuleFirmware& module) { return ModuleWrote(module); });
    return added;
}

Bridge& Bus::Attach(uint8_t moduleId, bool openable) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AttachLocked(moduleId, openable);
}

void Bus::LoadLocked(const BusState& state) {
    // Clearing and rebuilding share the caller's one lock, so a D2XX call cannot meet a half-built
    // bus.
    ClearLocked();
    for (const BridgeState& saved : state.bridges) {
        Bridge& added = AttachLocked(saved.master.id, true);
        // Replaces the serial number that AttachLocked made up. The location ID from the index
        // stays, as BusState holds none.
        added.serialNumber = saved.serialNumber;
        added.description = saved.description;
        Restore(added.module, saved.master);
        for (const ChildState& child : saved.children) {
            // AddChild sets the ID by which the child is found; Restore adds the aux byte and
            // settings.
            Restore(added.module.AddChild(child.port, child.module.id), child.module);
        }
    }
}

void Bus::Load(const BusState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked(state);
}

void Bus::LoadDefault() { Load(DefaultBusState()); }

void Bus::SetUpLocked() {
    // LoadLocked sets setUp_ by way of ClearLocked, so the default is loaded at most once, and not
    // after an Attach, Load or Clear.
    if (!setUp_) LoadLocked(DefaultBusState());
}

BusState Bus::SnapshotLocked() const {
    BusState state;
    // Bridges keep their index order and children their attach order, so the positions that
    // ModuleWrote reports fit the snapshot it sends along.
    for (const auto& bridge : bridges_) {
        BridgeState saved;
        saved.serialNumber = bridge->serialNumber;
        saved.description = bridge->description;
        saved.master = StateOf(bridge->module);
        for (const auto& child : bridge->module.Children()) {
            ChildState childState;
            childState.port = child.first;
            childState.module = StateOf(*child.second);
            saved.children.push_back(childState);
        }
        state.bridges.push_back(std::move(saved));
    }
    return state;
}

BusState Bus::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    SetUpLocked();
    return SnapshotLocked();
}

void Bus::SetChangeListener(ChangeListener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    changeListener_ = std::move(listener);
}

void Bus::SetBridgeHolds(std::shared_ptr<BridgeHolds> holds) {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_ = std::move(holds);
}

// Runs inside the firmware, so with the lock held when the write came through
// D2XX (or on the test's own thread when a test feeds the firmware directly).
bool Bus::ModuleWrote(ModuleFirmware& module) {
    if (!changeListener_) return true;
    ChangedModule which;
    // Execute has just logged the write's code.
    which.command = module.commands.empty() ? 0 : module.commands.back();
    bool found = false;
    for (std::size_t b = 0; b < bridges_.size() && !found; ++b) {
        ModuleFirmware& master = bridges_[b]->module;
        if (&master == &module) {
            which.bridge = b;
            found = true;
            break;
        }
        // The module is found by its address rather than by port and ID, because command 4 may
        // just have changed the ID and two children may share one.
        const auto& children = master.Children();
        for (std::size_t c = 0; c < children.size(); ++c) {
            if (children[c].second.get() == &module) {
                which.bridge = b;
                which.child = static_cast<int>(c);
                found = true;
                break;
            }
        }
    }
    // A grandchild keeps nothing that the bus state holds.
    if (!found) return true;
    // Lets the listener know the read timeout set on this bridge, in milliseconds, before it takes
    // up time of its own.
    which.answerWithinMs = bridges_[which.bridge]->readTimeoutMs;
    // The snapshot already holds the new values, and false makes ExecuteKept undo them.
    // which.answers is read only after the listener has run: when that is false too, FT_Write
    // drops the whole answer instead of passing on kStatusFailed.
    const bool kept = changeListener_(SnapshotLocked(), which);
    if (!kept && !which.answers) withholdAnswer_ = true;
    return kept;
}

Bridge& Bus::bridge(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetUpLocked();
    // at throws std::out_of_range past the last bridge. The lock ends with this call and does not
    // cover what the caller then does through the reference.
    return *bridges_.at(index);
}

std::size_t Bus::BridgeCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    SetUpLocked();
    return bridges_.size();
}

void Bus::FailCall(const std::string& function, FT_STATUS status, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero disarms. With 3 the next three calls of the function fail; a negative count does not
    // run down and lasts until it is disarmed or the bus is cleared. Arming the same function
    // again replaces the earlier entry.
    if (times == 0) {
        faults_.erase(function);
        return;
    }
    faults_[function] = {status, times};
}

std::vector<std::string> Bus::Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Bus::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

std::vector<std::string> Bus::LogOf(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& line : log_) {
        // Compares the start of the line, so the prefix "FT_Open" also brings FT_OpenEx lines,
        // while "FT_Open(" does not.
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
}

int Bus::OpenHandles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(sessions_.size());
}

// Rounds down: 1,999,999 ns gives 1.
uint64_t Bus::NowMs() { return NowNs() / 1000000; }

ModelNs Bus::NowNs() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The furthest point that a thread's clock has reached since the last Clear. The calling
    // thread itself may be behind it.
    return latestNs_;
}

// The D2XX entry points reach the bus through this class alone. Each entry
// point holds Enter()'s lock for its whole call; the helpers expect it held.
class BusAccess {
  public:
    static Bus& bus() { return Bus::Get(); }

    static std::unique_lock<std::mutex> Enter() {
        // The lock is taken before the set-up, which changes shared state. A caller has to keep
        // the returned object in a variable, or the mutex is free again at once.
        std::unique_lock<std::mutex> lock(bus().mutex_);
        bus().SetUpLocked();
        return lock;
    }

    // The status of an armed FailCall for `function`, consuming one use.
    static bool Injected(const char* function, FT_STATUS& status) {
        auto& faults = bus().faults_;
        const auto it = faults.find(function);
        if (it == faults.end()) return false;
        status = it->second.first;
        // A positive count goes down by one and its entry is removed at 0; the first half of the
        // test leaves a negative count as it is. The status is copied out above because the entry
        // may end here.
        if (it->second.second > 0 && --it->second.second == 0) faults.erase(it);
        return true;
    }

    // The bridge of a live handle, or null. Looks the value up only.
    static Bridge* Lookup(FT_HANDLE handle, std::size_t* index) {
        const auto it = bus().sessions_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == bus().sessions_.end()) return nullptr;
        if (index != nullptr) *index = it->second;
        // The stored index needs no check: bridges are only ever added, or cleared together with
        // the sessions.
        return bus().bridges_[it->second].get();
    }

    static std::string Name(FT_HANDLE handle) {
        std::size_t index = 0;
        return Lookup(handle, &index) != nullptr ? std::to_string(index) : "?";
    }

    static FT_STATUS Log(std::string line, FT_STATUS status) {
        // A failure adds its number behind a plain "=", while results are added with "=>", so the
        // log tells the two apart.
        if (status != FT_OK) line += "=" + std::to_string(status);
        bus().log_.push_back(std::move(line));
        return status;
    }

    static FT_HANDLE NewSession(std::size_t index) {
        // The value comes from a counter and is no address, so a handle is good only for being
        // looked up.
        const std::uintptr_t value = bus().nextHandle_;
        bus().nextHandle_ += 0x10;
        bus().sessions_[value] = index;
        return reinterpret_cast<FT_HANDLE>(value);
    }

    static void EndSession(FT_HANDLE handle) {
        bus().sessions_.erase(reinterpret_cast<std::uintptr_t>(handle));
    }

    static void Release(std::size_t index) {
        if (bus().holds_) bus().holds_->Release(index);
    }

    // The handle of the session on bridge `index`, or null.
    static FT_HANDLE HandleOf(std::size_t index) {
        // OpenAt refuses a bridge that is open, so a bridge has at most one session and the first
        // hit is the one.
        for (const auto& session : bus().sessions_) {
            if (session.second == index) return reinterpret_cast<FT_HANDLE>(session.first);
        }
        return nullptr;
    }

    // Opens bridge `index` as FT_Open does: D2XX defaults, nothing pending.
    // Another program's hold refuses it as a real bridge's owner does.
    static FT_STATUS OpenAt(std::size_t index, FT_HANDLE* handle) {
        Bridge& bridge = At(index);
        // Tested before the hold is asked for, so a refusal here leaves no hold that would have to
        // be given back.
        if (!bridge.openable || bridge.open) return FT_DEVICE_NOT_OPENED;
        if (bus().holds_) {
            // Hold gets the state as this bus knows it, in a local copy, and whatever that copy
            // contains afterwards goes into the modules. A refusal comes before any field of the
            // bridge is changed.
            BridgeState state = bus().SnapshotLocked().bridges[index];
            if (!bus().holds_->Hold(index, state)) return FT_DEVICE_NOT_OPENED;
            TakeModules(bridge, state);
        }
        bridge.open = true;
        bridge.readTimeoutMs = 0;
        bridge.writeTimeoutMs = 0;
        bridge.latencyMs = 16;
        bridge.pendingReply.clear();
        // The line model is dropped along with the pending bytes, because FT_Read pairs each byte
        // with a time from the model.
        bridge.line.Drop();
        bridge.line.RestartTimer(Begin(bridge));
        *handle = NewSession(index);
        return FT_OK;
    }

    // What the bridge's modules keep, when its children are the ones the bus has.
    static void TakeModules(Bridge& bridge, const BridgeState& state) {
        const auto& children = bridge.module.Children();
        // The checks are finished before the first Restore, so a state with another number of
        // children or other ports changes nothing at all. IDs are not compared; they are taken
        // over.
        if (state.children.size() != children.size()) return;
        for (std::size_t c = 0; c < children.size(); ++c) {
            if (state.children[c].port != children[c].first) return;
        }
        Restore(bridge.module, state.master);
        for (std::size_t c = 0; c < children.size(); ++c) {
            Restore(*children[c].second, state.children[c].module);
        }
    }

    // Whether FT_CreateDeviceInfoList shows bridge `index` as open.
    static bool InUse(const Bridge& bridge, std::size_t index) {
        return bridge.open ||
               (bus().holds_ && bus().holds_->HeldElsewhere(index, bridge.serialNumber));
    }

    static bool TakeWithheldAnswer() {
        // Reading clears the mark, so one refused write costs one answer and the next write is
        // answered again.
        const bool withheld = bus().withholdAnswer_;
        bus().withholdAnswer_ = false;
        return withheld;
    }

    static std::vector<Bus::DeviceInfo>& DeviceInfo() { return bus().deviceInfo_; }
    static bool& DeviceInfoTaken() { return bus().deviceInfoTaken_; }
    static std::size_t BridgeCount() { return bus().bridges_.size(); }
    static Bridge& At(std::size_t index) { return *bus().bridges_[index]; }

    // The calling thread's clock. A thread other than the main one starts
    // from the main thread's time at its first call after a Clear.
    static ModelNs& CallerNow() {
        Bus& b = bus();
        const std::thread::id self = std::this_thread::get_id();
        // Until a Clear or Load has named a main thread, the first caller becomes it.
        if (b.mainThread_ == std::thread::id()) b.mainThread_ = self;
        if (self == b.mainThread_) return b.mainNowNs_;
        thread_local struct {
            uint64_t generation = 0;
            ModelNs nowNs = 0;
        } clock;
        // A differing generation means the bus was cleared since this thread last called, so its
        // old time no longer counts. The result is a reference because Reach stores the new time
        // through it.
        if (clock.generation != b.generation_) clock = {b.generation_, b.mainNowNs_};
        return clock.nowNs;
    }
    // A call on `bridge` starts once both the caller and the bridge are free...
    static ModelNs Begin(const Bridge& bridge) {
        // With the caller at 5 ms and the bridge at 7 ms the call starts at 7 ms.
        return std::max(CallerNow(), bridge.line.clockNs);
    }
    // ...and leaves both at its end.
    static void End(Bridge& bridge, ModelNs endNs) {
        bridge.line.clockNs = endNs;
        Reach(endNs);
    }
    static void Reach(ModelNs endNs) {
        CallerNow() = endNs;
        // Moves forward only: a thread whose clock is behind another's leaves it as it is.
        bus().latestNs_ = std::max(bus().latestNs_, endNs);
    }
    static void Note(std::string line) { bus().log_.push_back(std::move(line)); }
};

}  // namespace emu

using emu::BusAccess;

extern "C" {

FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
    const auto lock = BusAccess::Enter();
    (void)arg2;  // unused with FT_LIST_NUMBER_ONLY, as in D2XX
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_ListDevices", status)) {
        if (arg1 == nullptr || flags != FT_LIST_NUMBER_ONLY) {
            status = FT_INVALID_PARAMETER;
        } else {
            // Counts the bridges on the bus now, open or not, and needs no device list.
            const uint32_t count = static_cast<uint32_t>(BusAccess::BridgeCount());
            std::memcpy(arg1, &count, sizeof count);
        }
    }
    return BusAccess::Log("FT_ListDevices", status);
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    const auto lock = BusAccess::Enter();
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_Open", status)) {
        if (handle == nullptr) {
            status = FT_INVALID_PARAMETER;
        } else if (index < 0 || static_cast<std::size_t>(index) >= BusAccess::BridgeCount()) {
            status = FT_DEVICE_NOT_FOUND;
        } else {
            status = BusAccess::OpenAt(static_cast<std::size_t>(index), handle);
        }
    }
    return BusAccess::Log("FT_Open(" + std::to_string(index) + ")", status);
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    const auto lock = BusAccess::Enter();
    FT_STATUS status = FT_OK;
    std::string line = "FT_CreateDeviceInfoList";
    if (!BusAccess::Injected("FT_CreateDeviceInfoList", status)) {
        if (count == nullptr) {
            status = FT_INVALID_PARAMETER;
        } else {
            auto& list = BusAccess::DeviceInfo();
            list.clear();
            // Set even when the bus has no bridges, so a detail call then answers
            // FT_DEVICE_NOT_FOUND rather than FT_DEVICE_LIST_NOT_READY.
            BusAccess::DeviceInfoTaken() = true;
            for (std::size_t i = 0; i < BusAccess::BridgeCount(); ++i) {
                const emu::Bridge& bridge = BusAccess::At(i);
                // Each entry is a copy of how the bridge stands now; opening or closing it later
                // shows only in the next list. The ID has the vendor in its high half: 0x1234 and
                // 0x5678 make 0x12345678. The handle is null for a bridge without a session here.
                list.push_back({BusAccess::InUse(bridge, i) ? FT_FLAGS_OPENED : 0u, bridge.type,
                                static_cast<uint32_t>(bridge.vendorId) << 16 | bridge.productId,
                                bridge.locationId, bridge.serialNumber, bridge.description,
                                BusAccess::HandleOf(i)});
            }
            *count = static_cast<uint32_t>(list.size());
            line += "=>" + std::to_string(list.size());
        }
    }
    return BusAccess::Log(line, status);
}

namespace {

// Copies `text` into a D2XX string field of `size` bytes, cut short to fit.
void CopyField(void* destination, const std::string& text, std::size_t size) {
    if (destination == nullptr) return;
    // One byte is set aside for the terminator, so destination needs room for size bytes at most.
    const std::size_t length = morlix::platform::TextCutLength(text.data(), text.size(), size - 1);
    std::memcpy(destination, text.data(), length);
    static_cast<char*>(destination)[length] = '\0';
}

// Whether `actual` is the text asked for, both as the device list shows them
// (cut to `size` - 1 characters), so that a text copied from it opens.
bool ListedTextMatches(const std::string& actual, const char* wanted, std::size_t size) {
    const std::size_t shown =
        morlix::platform::TextCutLength(actual.data(), actual.size(), size - 1);
    // strnlen looks at no more than size bytes of wanted, however long it is.
    const std::size_t wantedLength =
        morlix::platform::TextCutLength(wanted, ::strnlen(wanted, size), size - 1);
    // The lengths count as well, so a mere beginning does not match: "MLX0000" is not "MLX00001".
    return actual.compare(0, shown, wanted, wantedLength) == 0;
}

}  // namespace

FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    const auto lock = BusAccess::Enter();
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_GetDeviceInfoDetail", status)) {
        const auto& list = BusAccess::DeviceInfo();
        if (!BusAccess::DeviceInfoTaken()) {
            status = FT_DEVICE_LIST_NOT_READY;
        } else if (index >= list.size()) {
            status = FT_DEVICE_NOT_FOUND;
        } else {
            const auto& info = list[index];
            // Every output is optional, and a null pointer just skips its field.
            if (flags != nullptr) *flags = info.flags;
            if (type != nullptr) *type = info.type;
            if (id != nullptr) *id = info.id;
            if (locationId != nullptr) *locationId = info.locationId;
            CopyField(serialNumber, info.serialNumber, FT_SERIAL_NUMBER_SIZE);
            CopyField(description, info.description, FT_DESCRIPTION_SIZE);
            if (handle != nullptr) *handle = info.handle;
        }
    }
    return BusAccess::Log("FT_GetDeviceInfoDetail(" + std::to_string(index) + ")", status);
}

FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle) {
    const auto lock = BusAccess::Enter();
    std::string line = "FT_OpenEx(";
    const char* text = static_cast<const char*>(arg);
    const uint32_t location = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    if (how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION) {
        line += how == FT_OPEN_BY_SERIAL_NUMBER ? "serial:" : "description:";
        line += text != nullptr ? text : "(null)";
    } else if (how == FT_OPEN_BY_LOCATION) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(location));
        line += std::string("location:") + hex;
    } else {
        line += "how:" + std::to_string(how);
    }
    line += ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_OpenEx", status)) {
        const bool byText = how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION;
        if (handle == nullptr || (byText && text == nullptr) ||
            (!byText && how != FT_OPEN_BY_LOCATION)) {
            status = FT_INVALID_PARAMETER;
        } else {
            status = FT_DEVICE_NOT_FOUND;
            for (std::size_t i = 0; i < BusAccess::BridgeCount(); ++i) {
                const emu::Bridge& bridge = BusAccess::At(i);
                const bool match =
                    how == FT_OPEN_BY_SERIAL_NUMBER
                        ? ListedTextMatches(bridge.serialNumber, text, FT_SERIAL_NUMBER_SIZE)
                    : how == FT_OPEN_BY_DESCRIPTION
                        ? ListedTextMatches(bridge.description, text, FT_DESCRIPTION_SIZE)
                        : bridge.locationId == location;
                if (!match) continue;
                // OpenAt writes the handle only when it succeeds, so after a refusal the caller's
                // variable keeps its former value.
                status = BusAccess::OpenAt(i, handle);
                if (status == FT_OK) line += "=>" + std::to_string(i);
                break;
            }
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    const auto lock = BusAccess::Enter();
    const std::string line = "FT_Close(" + BusAccess::Name(handle) + ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_Close", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else {
            std::size_t index = 0;
            // The index has to be read before EndSession, after which the handle leads nowhere;
            // Release needs it to give back the hold.
            BusAccess::Lookup(handle, &index);
            bridge->open = false;
            BusAccess::EndSession(handle);
            BusAccess::Release(index);
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    const auto lock = BusAccess::Enter();
    const std::string line = "FT_SetTimeouts(" + BusAccess::Name(handle) + "," +
                             std::to_string(readTimeoutMs) + "," + std::to_string(writeTimeoutMs) +
                             ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_SetTimeouts", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else {
            bridge->readTimeoutMs = readTimeoutMs;
            bridge->writeTimeoutMs = writeTimeoutMs;
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    const auto lock = BusAccess::Enter();
    const std::string line =
        "FT_SetLatencyTimer(" + BusAccess::Name(handle) + "," + std::to_string(milliseconds) + ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_SetLatencyTimer", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else {
            // 0 is below the chip's range; like libftdi, take the lowest it accepts.
            bridge->latencyMs = milliseconds == 0 ? 1 : milliseconds;
            // The new period counts from when the call can start. Neither clock moves, so the call
            // takes no modeled time.
            bridge->line.RestartTimer(BusAccess::Begin(*bridge));
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    const auto lock = BusAccess::Enter();
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    std::string line = "FT_Write(" + BusAccess::Name(handle) + ",";
    if (bytes != nullptr) {
        char hex[4];
        for (uint32_t i = 0; i < length; ++i) {
            // The longer form gives three characters and a terminator, which just fills hex.
            std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
            line += hex;
        }
    }
    line += ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_Write", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else if (written == nullptr || (bytes == nullptr && length > 0)) {
            status = FT_INVALID_PARAMETER;
        } else {
            // One USB frame carries the bytes to the chip, the line takes them
            // to the module one by one, and the module answers what they
            // complete once the last of them is in.
            emu::LineModel& model = bridge->line;
            model.Sync(bridge->pendingReply.size());
            const emu::ModelNs atChip = BusAccess::Begin(*bridge) + emu::kUsbFrameNs;
            ++model.writes;
            emu::ModelNs lastIn = atChip;
            // The bytes are queued one by one from the same moment at the chip; lastIn ends up as
            // the time of the last one, or stays atChip for an empty write.
            for (uint32_t i = 0; i < length; ++i) lastIn = model.ToModule(atChip);
            std::vector<uint8_t> answer;
            // A scripted reply takes the firmware's place: each write uses up one, whatever its
            // length, and its bytes are only noted in received.
            if (!bridge->scriptedReplies.empty()) {
                if (length > 0)
                    bridge->module.received.insert(bridge->module.received.end(), bytes,
                                                   bytes + length);
                answer = std::move(bridge->scriptedReplies.front());
                bridge->scriptedReplies.pop_front();
            } else {
                bridge->module.Receive(bytes, length, answer);
                // TakeWithheldAnswer has to stand on the left: behind a true silent it would be
                // skipped, and its mark would cost a later write its answer. On a silent bridge
                // the firmware has still run and its state has changed.
                if (BusAccess::TakeWithheldAnswer() || bridge->silent) answer.clear();
            }
            model.FromModule(lastIn + model.processingNs, answer.size(), bridge->latencyMs);
            bridge->pendingReply.insert(bridge->pendingReply.end(), answer.begin(), answer.end());
            // The caller is free once the bytes are at the chip. The line and the answer go on in
            // the model, and a later read does the waiting.
            BusAccess::End(*bridge, atChip);
            *written = length;
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    const auto lock = BusAccess::Enter();
    std::string line = "FT_Read(" + BusAccess::Name(handle) + "," + std::to_string(length) + ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_Read", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else if (received == nullptr || (buffer == nullptr && length > 0)) {
            status = FT_INVALID_PARAMETER;
        } else {
            emu::LineModel& model = bridge->line;
            // hostNs is read below by positions in pendingReply, so the model is given its size
            // first.
            model.Sync(bridge->pendingReply.size());
            const emu::ModelNs start = BusAccess::Begin(*bridge);
            // The cast comes before the multiplication so that the product is formed as ModelNs:
            // 5000 ms are 5,000,000,000 ns, more than 32 bits hold.
            const emu::ModelNs deadline =
                start + static_cast<emu::ModelNs>(bridge->readTimeoutMs) * 1000000u;
            // Bytes count that reach the host by the deadline; timeout 0 is
            // no limit, where a real read would hang, so it takes what has come.
            std::size_t take = std::min<std::size_t>(length, bridge->pendingReply.size());
            if (bridge->readTimeoutMs > 0) {
                std::size_t came = 0;
                while (came < take && model.hostNs[came] <= deadline) ++came;
                take = came;
            }
            // A full read ends when its last byte reaches the host, or at once if that has already
            // happened. A short one lasts until the deadline: started at 10 ms with a timeout of
            // 100 ms and 2 of 4 bytes in, it ends at 110 ms.
            emu::ModelNs end = take > 0 ? std::max(start, model.hostNs[take - 1]) : start;
            if (take < length && bridge->readTimeoutMs > 0) end = deadline;
            std::copy_n(bridge->pendingReply.begin(), take, static_cast<uint8_t*>(buffer));
            const auto taken = static_cast<std::ptrdiff_t>(take);
            bridge->pendingReply.erase(bridge->pendingReply.begin(),
                                       bridge->pendingReply.begin() + taken);
            // The times go with the bytes erased above, so position 0 means the same byte in both.
            model.Consume(take);
            BusAccess::End(*bridge, end);
            *received = static_cast<uint32_t>(take);
            line += "=>" + std::to_string(take);
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    const auto lock = BusAccess::Enter();
    const std::string line = "FT_ResetPort(" + BusAccess::Name(handle) + ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_ResetPort", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else {
            // The chip re-enumerates: what it held for the host is gone, the
            // settings made through the handle stay.
            ++bridge->portResets;
            bridge->pendingReply.clear();
            bridge->line.Drop();
            bridge->line.RestartTimer(BusAccess::Begin(*bridge));
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    const auto lock = BusAccess::Enter();
    const std::string line =
        "FT_Purge(" + BusAccess::Name(handle) + "," + std::to_string(mask) + ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_Purge", status)) {
        emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        if (bridge == nullptr) {
            status = FT_INVALID_HANDLE;
        } else if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) {
            status = FT_INVALID_PARAMETER;
        } else if ((mask & FT_PURGE_RX) != 0) {
            // What the module has sent by now goes, the byte on the wire
            // with it; what it sends later comes afterwards. A write's bytes
            // reach the firmware at once, so FT_PURGE_TX has nothing to drop.
            emu::LineModel& model = bridge->line;
            model.Sync(bridge->pendingReply.size());
            const emu::ModelNs now = BusAccess::Begin(*bridge);
            // The model says how many bytes from the front are gone, and the same number leaves
            // pendingReply, so the bytes that stay keep their own times.
            const std::size_t gone = model.DropSent(now);
            bridge->pendingReply.erase(
                bridge->pendingReply.begin(),
                bridge->pendingReply.begin() + static_cast<std::ptrdiff_t>(gone));
            BusAccess::End(*bridge, now);
        }
    }
    return BusAccess::Log(line, status);
}

// The emulated bus is always there.
const char* PlatformBackendError(void) { return nullptr; }

void PlatformSleepMs(uint32_t milliseconds) {
    const auto lock = BusAccess::Enter();
    // Moves the caller's clock without waiting. The bridges keep theirs, so an answer under way
    // arrives meanwhile, and a read after the sleep starts from the later time.
    BusAccess::Reach(BusAccess::CallerNow() + static_cast<emu::ModelNs>(milliseconds) * 1000000u);
    BusAccess::Note("Sleep(" + std::to_string(milliseconds) + ")");
}

}  // extern "C"
