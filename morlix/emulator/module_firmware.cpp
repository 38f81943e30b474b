#include "morlix/emulator/module_firmware.h"

#include <cstring>

namespace morlix::emu {

namespace {

// Request data bytes of each command code on the wire; the forwarding request
// (8) carries its own lengths and codes beyond 10 are unknown.
constexpr int kVariableLength = -1;
constexpr std::size_t kMasterFrameSize = 256;
constexpr int kNoSuchCommand = -2;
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
constexpr uint8_t kReservedId = 255;

// The firmware's own frame sum, kept apart from the library's on purpose.
uint8_t Sum(const uint8_t* bytes, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

void PushLe16(std::vector<uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

ModuleFirmware::ModuleFirmware(uint8_t moduleId) : id(moduleId) {}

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

std::size_t ModuleFirmware::PendingRequestLength() const {
    const std::size_t have = pending_.size();
    if (have == 0) return 0;
    const int dataLength = RequestDataLength(pending_[0]);
    if (dataLength == kNoSuchCommand) return kUnknownLength;
    if (dataLength != kVariableLength) {
        const std::size_t need = 1 + static_cast<std::size_t>(dataLength);
        return have >= need ? need : 0;
    }
    // Forwarding: 08, count, then per sub-request a 6-byte head and its frame.
    if (have < 2) return 0;
    std::size_t at = 2;
    for (unsigned i = 0; i < pending_[1]; ++i) {
        if (have < at + 6) return 0;
        at += 6 + Le16(&pending_[at + 2]);
        // A module's receive buffer holds one master frame of 256 bytes; a
        // request claiming more can never complete, so it is framed as lost.
        if (at > kMasterFrameSize) return kUnknownLength;
        if (have < at) return 0;
    }
    return at;
}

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
            out.push_back(ExecuteKept(command, pending_.data() + 1, need - 1, out));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
    }
}

void ModuleFirmware::Forward(const uint8_t* request, std::size_t length,
                             std::vector<uint8_t>& out) {
    (void)length;  // PendingRequestLength has walked every sub-request within it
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
        if (child != nullptr && child->fault == ChildFault::Missing) continue;
        std::vector<uint8_t> reply;
        if (child != nullptr) reply = child->AnswerChildFrame(frame, frameLength);
        if (lineCut) continue;
        out.push_back(port);
        out.push_back(childId);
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

std::vector<uint8_t> ModuleFirmware::AnswerChildFrame(const uint8_t* frame, std::size_t length) {
    if (length > 0) received.insert(received.end(), frame, frame + length);
    std::vector<uint8_t> reply;
    uint8_t status;
    if (length < 2 || Sum(frame, length - 1) != frame[length - 1]) {
        status = kStatusBadChecksum;
    } else {
        const uint8_t command = frame[0];
        const int dataLength = RequestDataLength(command);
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
            Execute(command, frame + 1, have, reply);
            id = keptId;
            auxByte = keptAux;
            std::memcpy(settings, keptSettings, sizeof settings);
            status = kStatusFailed;
        } else {
            status = ExecuteKept(command, frame + 1, have, reply);
        }
    }
    if (fault == ChildFault::WrongLength) reply.push_back(0);
    reply.push_back(status);
    const uint8_t sum = Sum(reply.data(), reply.size());
    reply.push_back(fault == ChildFault::BadChecksum ? static_cast<uint8_t>(sum + 1) : sum);
    return reply;
}

ModuleFirmware& ModuleFirmware::AddChild(uint8_t port, uint8_t childId) {
    if (byPort_.empty()) byPort_.resize(256);
    byPort_[port].push_back(children_.size());
    children_.emplace_back(port, std::make_unique<ModuleFirmware>(childId));
    children_.back().second->writeListener_ = writeListener_;
    return *children_.back().second;
}

void ModuleFirmware::SetWriteListener(std::function<bool(ModuleFirmware&)> listener) {
    for (auto& entry : children_) entry.second->SetWriteListener(listener);
    writeListener_ = std::move(listener);
}

uint8_t ModuleFirmware::ExecuteKept(uint8_t command, const uint8_t* data, std::size_t length,
                                    std::vector<uint8_t>& reply) {
    const uint8_t keptId = id;
    const uint8_t keptAux = auxByte;
    uint8_t keptSettings[sizeof settings];
    std::memcpy(keptSettings, settings, sizeof settings);
    const uint8_t status = Execute(command, data, length, reply);
    if (status != kStatusOk || !Writes(command) || !writeListener_ || writeListener_(*this)) {
        return status;
    }
    id = keptId;
    auxByte = keptAux;
    std::memcpy(settings, keptSettings, sizeof settings);
    return kStatusFailed;
}

ModuleFirmware* ModuleFirmware::FindChild(uint8_t port, uint8_t childId) {
    if (byPort_.empty()) return nullptr;
    for (const std::size_t index : byPort_[port]) {
        ModuleFirmware* child = children_[index].second.get();
        if (child->id == childId) return child;
    }
    return nullptr;
}

}  // namespace morlix::emu
