#include "morlix/master/child_batch.h"

#include <cstring>

#include "morlix/master/child_queue.h"

namespace {

// The batch's modules never switch their checksum off: a request frame is
// the command, its data and the sum, a reply frame the data, the status byte
// and the sum.
constexpr uint16_t kFrameOverhead = 2;

// Request and reply data bytes of each command a batch queues; 0 for one it
// does not queue.
int DataLengths(uint8_t command, uint8_t* dataLength, uint8_t* replyDataLength) {
    switch (command) {
        case CM_CMD_OPEN:
        case CM_CMD_CLOSE:
        case CM_CMD_3:
        case CM_CMD_GET_ID:
        case CM_CMD_READ_AUX:
            *dataLength = 0;
            *replyDataLength = 1;
            return 1;
        case CM_CMD_SET_ID:
        case CM_CMD_WRITE_AUX:
            *dataLength = 1;
            *replyDataLength = 0;
            return 1;
        case CM_CMD_WRITE_SETTINGS:
            *dataLength = sizeof(ModuleSettings);
            *replyDataLength = 0;
            return 1;
        case CM_CMD_READ_SETTINGS:
            *dataLength = 0;
            *replyDataLength = sizeof(ModuleSettings);
            return 1;
        default:
            return 0;
    }
}

// The reply byte a command must read to be done: Open 0, Close 1, Command3
// 3. For every other command the value itself, so that any byte passes.
inline int ExpectedByte(uint8_t command, uint8_t value) {
    switch (command) {
        case CM_CMD_OPEN:
            return 0;
        case CM_CMD_CLOSE:
            return 1;
        case CM_CMD_3:
            return 3;
        default:
            return value;
    }
}

}  // namespace

struct ChildBatch::Place {
    // Carries the request, attached afresh to the master for each one: its
    // port and id are the request's address.
    ControlModule module;
    // Where ReadSettings' reply lands, or what WriteSettings wrote.
    ModuleSettings settings;
    uint8_t command;
    // Where a one-byte reply lands, or what a one-byte write wrote.
    uint8_t value;
};

const char* ChildBatchFailureName(uint8_t failure) {
    switch (failure) {
        case CHILD_BATCH_NO_FAILURE:
            return "";
        case CHILD_BATCH_ABSENT:
            return "absent";
        case CHILD_BATCH_BAD_FRAME:
            return "bad frame";
        case CHILD_BATCH_REFUSED:
            return "refused";
        case CHILD_BATCH_CUT_SHORT:
            return "cut short";
        case CHILD_BATCH_NO_REPLY:
            return "no reply";
        case CHILD_BATCH_NOT_SENT:
            return "not sent";
        default:
            return "unknown";
    }
}

ChildBatch::ChildBatch(Morlix& parent, uint16_t size)
    : master(parent), places(new Place[size]), capacity(size) {}

ChildBatch::~ChildBatch() = default;

template <uint8_t kCommand, uint8_t kDataLength, uint8_t kReplyDataLength>
int ChildBatch::Queue(uint8_t port, uint8_t id, const uint8_t* data) {
    if (count >= capacity) {
        FormatError(errorText, "Child batch is full: %u requests\r\n",
                    static_cast<unsigned>(capacity));
        return -1;
    }
    // What waits goes first when this request would not fit beside it; an
    // empty forwarding request has room for any of the batch's commands.
    if (master.queuedCount > 0 &&
        !master.HasRoomFor(kDataLength + kFrameOverhead, kReplyDataLength + kFrameOverhead)) {
        SendWaiting();
    }
    Place& place = places[count];
    place.command = kCommand;
    uint8_t* destination = nullptr;
    if (kReplyDataLength == 1) {
        destination = &place.value;
    } else if (kReplyDataLength == sizeof place.settings) {
        destination = reinterpret_cast<uint8_t*>(&place.settings);
    }
    // A write keeps what it wrote beside its result; a read starts from 0,
    // which stays when nothing sound comes back (not what the place held for
    // a request before Clear).
    place.value = kDataLength == 1 ? data[0] : 0;
    if (kDataLength == sizeof place.settings) {
        std::memcpy(&place.settings, data, sizeof place.settings);
    } else if (kReplyDataLength == sizeof place.settings) {
        std::memset(&place.settings, 0, sizeof place.settings);
    }
    ControlModule& module = place.module;
    module.Attach(&master, port, id);
    if (!master.QueueChildRequest(module, kCommand, data, kDataLength, destination,
                                  kReplyDataLength)) {
        FormatError(errorText, "%s", module.errorText);
        return -1;
    }
    waiting = true;
    return count++;
}

int ChildBatch::GetModuleId(uint8_t port, uint8_t id) {
    return Queue<CM_CMD_GET_ID, 0, 1>(port, id, nullptr);
}

int ChildBatch::SetModuleId(uint8_t port, uint8_t id, uint8_t newId) {
    if (newId == CM_MASTER_ID) {
        FormatError(errorText, "ID=255(CM_MASTER_ID) isn't permitted\r\n");
        return -1;
    }
    return Queue<CM_CMD_SET_ID, 1, 0>(port, id, &newId);
}

int ChildBatch::ReadAuxByte(uint8_t port, uint8_t id) {
    return Queue<CM_CMD_READ_AUX, 0, 1>(port, id, nullptr);
}

int ChildBatch::WriteAuxByte(uint8_t port, uint8_t id, uint8_t value) {
    return Queue<CM_CMD_WRITE_AUX, 1, 0>(port, id, &value);
}

int ChildBatch::ReadSettings(uint8_t port, uint8_t id) {
    return Queue<CM_CMD_READ_SETTINGS, 0, sizeof(ModuleSettings)>(port, id, nullptr);
}

int ChildBatch::WriteSettings(uint8_t port, uint8_t id, const ModuleSettings* settings) {
    if (settings == nullptr) {
        FormatError(errorText, "No settings record given\r\n");
        return -1;
    }
    return Queue<CM_CMD_WRITE_SETTINGS, sizeof(ModuleSettings), 0>(
        port, id, reinterpret_cast<const uint8_t*>(settings));
}

int ChildBatch::Command3(uint8_t port, uint8_t id) {
    return Queue<CM_CMD_3, 0, 1>(port, id, nullptr);
}

int ChildBatch::Open(uint8_t port, uint8_t id) {
    return Queue<CM_CMD_OPEN, 0, 1>(port, id, nullptr);
}

int ChildBatch::Close(uint8_t port, uint8_t id) {
    return Queue<CM_CMD_CLOSE, 0, 1>(port, id, nullptr);
}

int ChildBatch::HasRoomFor(uint8_t command) const {
    uint8_t dataLength = 0;
    uint8_t replyDataLength = 0;
    if (!DataLengths(command, &dataLength, &replyDataLength) || count >= capacity) {
        return 0;
    }
    return master.HasRoomFor(static_cast<uint16_t>(dataLength + kFrameOverhead),
                             static_cast<uint16_t>(replyDataLength + kFrameOverhead));
}

int ChildBatch::Send() { return waiting ? SendWaiting() : 1; }

int ChildBatch::SendWaiting() {
    waiting = false;
    // Another module's request with sendNow set may have taken them along.
    if (master.queuedCount == 0) {
        return 1;
    }
    ++forwardingRequests;
    if (!master.SendQueued()) {
        FormatError(errorText, "%s", master.errorText);
        return 0;
    }
    return 1;
}

void ChildBatch::Clear() {
    if (waiting) {
        for (int i = 0; i < count; ++i) {
            ControlModule& module = places[i].module;
            // Out of the master's queue's delivery: its place is queued again.
            if (module.ReplyArrival() == CM_ARRIVAL_NONE) {
                module.Attach(nullptr, 0, 0);
            }
        }
        waiting = false;
    }
    count = 0;
    forwardingRequests = 0;
    errorText[0] = '\0';
}

int ChildBatch::Result(int handle, ChildResult* result) const {
    if (handle < 0 || handle >= count || result == nullptr) {
        return 0;
    }
    const Place& place = places[handle];
    const ControlModule& module = place.module;
    result->port = module.port;
    result->id = module.id;
    result->command = place.command;
    result->value = place.value;
    if (place.command == CM_CMD_READ_SETTINGS || place.command == CM_CMD_WRITE_SETTINGS) {
        result->settings = place.settings;
    } else {
        result->settings = ModuleSettings{};
    }
    const uint8_t arrival = module.ReplyArrival();
    if (arrival == CM_ARRIVAL_FRAME && module.LastReplyOk() &&
        place.value == ExpectedByte(place.command, place.value)) {
        // The common way first: a sound frame with status 'd'.
        result->outcome = CHILD_BATCH_DONE;
        result->failure = CHILD_BATCH_NO_FAILURE;
        result->status = module.status;
        result->errorText = "";
        return 1;
    }
    result->outcome = CHILD_BATCH_FAILED;
    result->status = CM_STATUS_NO_REPLY;
    result->errorText = module.errorText;
    switch (arrival) {
        case CM_ARRIVAL_NONE:
            result->outcome = CHILD_BATCH_PENDING;
            result->failure = CHILD_BATCH_NO_FAILURE;
            result->errorText = "";
            break;
        case CM_ARRIVAL_FRAME:
            result->status = module.status;
            if (module.ReplyMalformed()) {
                result->failure = CHILD_BATCH_BAD_FRAME;
            } else {
                result->failure = CHILD_BATCH_REFUSED;
                if (module.status == CM_STATUS_OK) {
                    // Sound and 'd', but not the byte the command answers.
                    result->errorText = "Unexpected return value\r\n";
                }
            }
            break;
        case CM_ARRIVAL_EMPTY_FRAME:
            result->failure = CHILD_BATCH_ABSENT;
            break;
        case CM_ARRIVAL_CUT_SHORT:
            result->failure = CHILD_BATCH_CUT_SHORT;
            break;
        case CM_ARRIVAL_NEVER_CAME:
            result->failure = CHILD_BATCH_NO_REPLY;
            break;
        default:
            result->failure = CHILD_BATCH_NOT_SENT;
            break;
    }
    return 1;
}
