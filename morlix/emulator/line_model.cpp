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
        const ModelNs sent = std::max(ready, fromModuleFreeNs_);
        const ModelNs atChip = sent + ByteNs();
        fromModuleFreeNs_ = atChip;
        sentNs_.push_back(sent);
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
    while (sentNs_.size() > pending) sentNs_.pop_front();
    while (sentNs_.size() < pending) sentNs_.push_front(0);
}

void LineModel::Consume(std::size_t count) {
    count = std::min(count, hostNs.size());
    hostNs.erase(hostNs.begin(), hostNs.begin() + static_cast<std::ptrdiff_t>(count));
    sentNs_.erase(sentNs_.begin(), sentNs_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::size_t LineModel::DropSent(ModelNs nowNs) {
    std::size_t sent = 0;
    while (sent < sentNs_.size() && sentNs_[sent] <= nowNs) ++sent;
    Consume(sent);
    return sent;
}

void LineModel::Drop() {
    hostNs.clear();
    sentNs_.clear();
    packetBytes_ = 0;
}

}  // namespace emu
