// The timing of one emulated bridge; the rules are at the top of line_model.h.
#include "morlix/emulator/line_model.h"

#include <algorithm>

namespace morlix::emu {

ModelNs LineModel::ByteNs() const {
    if (fifo || baud == 0) return 0;
    return static_cast<ModelNs>(bitsPerByte) * 1000000000u / baud;
}

ModelNs LineModel::ToModule(ModelNs atChip) {
    ++bytesToModule;
    toModuleFreeNs_ = std::max(atChip, toModuleFreeNs_) + ByteNs();
    return toModuleFreeNs_;
}

ModelNs LineModel::NextExpiry(ModelNs atNs, ModelNs periodNs) const {
    // The timer runs out every period after its last restart, never at the
    // restart itself; bytes that reach the chip as it runs out go with it.
    if (atNs <= timerStartNs_) return timerStartNs_ + periodNs;
    const ModelNs periods = (atNs - timerStartNs_ + periodNs - 1) / periodNs;
    return timerStartNs_ + periods * periodNs;
}

void LineModel::FromModule(ModelNs ready, std::size_t count, uint8_t latencyMs) {
    // A timer of 0 is below every documented setting; the chip's lowest is 1.
    const ModelNs periodNs = static_cast<ModelNs>(latencyMs == 0 ? 1 : latencyMs) * 1000000u;
    bytesFromModule += count;
    for (std::size_t i = 0; i < count; ++i) {
        const ModelNs sent = std::max(ready, fromModuleFreeNs_);
        const ModelNs atChip = sent + ByteNs();
        fromModuleFreeNs_ = atChip;
        sentNs_.push_back(sent);
        if (packetBytes_ > 0) {
            const ModelNs expiry = NextExpiry(packetFirstNs_, periodNs);
            if (expiry < atChip) {
                // What the chip held went when the timer ran out, and that
                // send restarted the timer.
                timerStartNs_ = expiry;
                packetBytes_ = 0;
            }
        }
        if (packetBytes_ == 0) packetFirstNs_ = atChip;
        ++packetBytes_;
        hostNs.push_back(NextExpiry(packetFirstNs_, periodNs) + kUsbFrameNs);
        if (packetBytes_ == kChipPacketBytes) {
            // A full packet goes at once, without waiting for the timer, and
            // restarts it.
            const std::size_t inPacket = std::min(packetBytes_, hostNs.size());
            std::fill(hostNs.end() - static_cast<std::ptrdiff_t>(inPacket), hostNs.end(),
                      atChip + kUsbFrameNs);
            timerStartNs_ = atChip;
            packetBytes_ = 0;
        }
    }
}

void LineModel::RestartTimer(ModelNs nowNs) {
    // Bytes held now keep the time they were given; later ones start a packet
    // of their own on the new beat.
    packetBytes_ = 0;
    timerStartNs_ = nowNs;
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

}  // namespace morlix::emu
