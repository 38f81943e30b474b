#include "programs/morlix/bridges.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace morlixcli {

std::string WithoutLineEnd(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

FT_STATUS ListBridges(std::vector<BridgeInfo>& bridges) {
    bridges.clear();
    uint32_t count = 0;
    FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) {
        return status;
    }
    for (uint32_t index = 0; index < count; ++index) {
        BridgeInfo info;
        info.index = index;
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        char description[FT_DESCRIPTION_SIZE] = {};
        FT_HANDLE handle = nullptr;
        status = FT_GetDeviceInfoDetail(index, &info.flags, &info.type, &info.usbId, &info.location,
                                        serial, description, &handle);
        if (status != FT_OK) {
            bridges.clear();
            return status;
        }
        // Terminated whatever the backend wrote.
        serial[FT_SERIAL_NUMBER_SIZE - 1] = '\0';
        description[FT_DESCRIPTION_SIZE - 1] = '\0';
        info.serial = serial;
        info.description = description;
        bridges.push_back(std::move(info));
    }
    return FT_OK;
}

std::string UsbPath(uint32_t location) {
    const uint32_t bus = location >> FT_LOCATION_BUS_SHIFT;
    std::string path;
    for (int level = 0; level < FT_LOCATION_MAX_DEPTH; ++level) {
        const int shift = FT_LOCATION_BUS_SHIFT - FT_LOCATION_PORT_BITS * (level + 1);
        const uint32_t port = (location >> shift) & ((1u << FT_LOCATION_PORT_BITS) - 1);
        if (port == 0) {
            break;
        }
        path += (level == 0 ? "-" : ".") + std::to_string(port);
    }
    if (bus == 0 || path.empty()) {
        return "?";
    }
    return std::to_string(bus) + path;
}

MasterAnswer AskMasterId(const BridgeInfo& bridge, uint32_t timeoutMs) {
    MasterAnswer answer;
    Morlix master;
    master.timeoutMs = timeoutMs;
    if (!master.OpenByLocation(bridge.location)) {
        answer.error = WithoutLineEnd(master.errorText);
        return answer;
    }
    if (!master.GetModuleId()) {
        answer.error = WithoutLineEnd(master.errorText);
    } else if (master.status != CM_STATUS_OK) {
        answer.error = "the master answered with status " + std::to_string(master.status);
    } else {
        answer.answered = true;
        answer.id = master.id;
    }
    master.Close();
    return answer;
}

std::vector<MasterAnswer> AskAllMasters(const std::vector<BridgeInfo>& bridges, uint32_t timeoutMs,
                                        const MasterAsker& ask, const AnswerCallback& onAnswer) {
    std::vector<MasterAnswer> answers(bridges.size());
    std::mutex callbackLock;
    auto askOne = [&](std::size_t position) {
        answers[position] = ask(bridges[position], timeoutMs);
        if (onAnswer) {
            std::lock_guard<std::mutex> hold(callbackLock);
            onAnswer(position, answers[position]);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(bridges.size());
    std::size_t started = 0;
    try {
        for (; started < bridges.size(); ++started) {
            threads.emplace_back(askOne, started);
        }
    } catch (const std::system_error&) {
        // Out of threads: the rest are asked here, one after the other.
        for (std::size_t position = started; position < bridges.size(); ++position) {
            askOne(position);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return answers;
}

}  // namespace morlixcli
