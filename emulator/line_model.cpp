// The timing of one emulated bridge; the rules are at the top of emulator.h.
#include <algorithm>

#include "morlix/emulator/emulator.h"

namespace emu {

ModelNs LineModel::ByteNs() const {
    if (fifo || baud == 0) return 0;
    return static_cast<ModelNs>(bitsPerByte) * 1000000000u / baud;
}

ModelNs LineModel::ToModule(ModelNs atChip) {
    ++bytesToModule;
    toModuleFreeNs_ = std::max(atChip, toModuleFreeNs_) + ByteNs();
    return toModuleFreeNs_;
}

void LineModel::FromModule(ModelNs ready, std::size_t count, uint8_t latencyMs) {
    const ModelNs latencyNs = static_cast<ModelNs>(latencyMs) * 1000000u;
    bytesFromModule += count;
    for (std::size_t i = 0; i < count; ++i) {
        const ModelNs atChip = std::max(ready, fromModuleFreeNs_) + ByteNs();
        fromModuleFreeNs_ = atChip;
        // The packet being gathered went to the host when its timer ran out.
        if (packetBytes_ > 0 && atChip >= packetStartNs_ + latencyNs) packetBytes_ = 0;
        if (packetBytes_ == 0) packetStartNs_ = atChip;
        ++packetBytes_;
        hostNs.push_back(packetStartNs_ + latencyNs + kUsbFrameNs);
        if (packetBytes_ == kChipPacketBytes) {
            // A full packet goes at once, without waiting for the timer.
            const std::size_t inPacket = std::min(packetBytes_, hostNs.size());
            std::fill(hostNs.end() - static_cast<std::ptrdiff_t>(inPacket), hostNs.end(),
                      atChip + kUsbFrameNs);
            packetBytes_ = 0;
        }
    }
}

void LineModel::Sync(std::size_t pending) {
    while (hostNs.size() > pending) hostNs.pop_front();
    while (hostNs.size() < pending) hostNs.push_front(0);
}

std::size_t LineModel::DropArrived(ModelNs nowNs) {
    std::size_t arrived = 0;
    while (arrived < hostNs.size() && hostNs[arrived] <= nowNs) ++arrived;
    hostNs.erase(hostNs.begin(), hostNs.begin() + static_cast<std::ptrdiff_t>(arrived));
    return arrived;
}

void LineModel::Drop() {
    hostNs.clear();
    packetBytes_ = 0;
}

}  // namespace emu
