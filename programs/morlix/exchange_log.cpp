#include "programs/morlix/exchange_log.h"

#include <cstdio>
#include <utility>

#include "programs/morlix/device_text.h"
#include "programs/morlix/output.h"

namespace morlix::cli {

std::string ExchangeLine(const Exchange& exchange, const std::string& bridge,
                         std::chrono::steady_clock::duration sinceStart) {
    const auto ms = [](std::chrono::steady_clock::duration d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ms",
                      std::chrono::duration<double, std::milli>(d).count());
        return std::string(text);
    };
    std::string line = ms(sinceStart);
    line.insert(0, line.size() < 12 ? 12 - line.size() : 0, ' ');
    line += " " + bridge + " ";
    const std::string bytes = std::to_string(exchange.asked) + " bytes";
    std::string hex;
    if (exchange.bytes != nullptr) {
        for (uint32_t i = 0; i < exchange.done; ++i) {
            hex += (i == 0 ? ": " : " ") + Hex(exchange.bytes + i, 1);
        }
    }
    switch (exchange.call) {
        case Exchange::Call::Open:
            line += "open";
            break;
        case Exchange::Call::Write:
            line += "write " + std::to_string(exchange.done) + " of " + bytes;
            break;
        case Exchange::Call::Read:
            line += "read " + std::to_string(exchange.done) + " of " + bytes + " in " +
                    ms(exchange.ended - exchange.started);
            break;
        case Exchange::Call::Purge:
            line += "purge";
            line += (exchange.asked & FT_PURGE_RX) != 0 ? " rx" : "";
            line += (exchange.asked & FT_PURGE_TX) != 0 ? " tx" : "";
            break;
        case Exchange::Call::ResetPort:
            line += "reset port";
            break;
    }
    if (exchange.status != FT_OK) {
        line += ", status " + std::to_string(exchange.status);
    }
    return line + hex;
}

std::string BridgeName(const BridgeInfo& bridge) {
    return "index:" + std::to_string(bridge.index) +
           (bridge.serial.empty() ? "" : " " + TerminalText(bridge.serial));
}

ExchangeLog::ExchangeLog(std::ostream& err, std::string program)
    : err_(err), program_(std::move(program)), started_(std::chrono::steady_clock::now()) {
    ObserveExchanges([this](const Exchange& exchange) { Show(exchange); });
}

ExchangeLog::~ExchangeLog() { ObserveExchanges({}); }

void ExchangeLog::Know(const std::vector<BridgeInfo>& bridges) {
    const std::lock_guard<std::mutex> lock(mutex_);
    known_ = bridges;
}

// The bridge an open names, found among those listed.
std::string ExchangeLog::NameOf(const Exchange& open) const {
    for (const BridgeInfo& bridge : known_) {
        if ((open.how == FT_OPEN_BY_LOCATION && bridge.location == open.location) ||
            (open.how == FT_OPEN_BY_SERIAL_NUMBER && open.serial != nullptr &&
             bridge.serial == open.serial)) {
            return BridgeName(bridge);
        }
    }
    char location[32];
    std::snprintf(location, sizeof location, "location 0x%08x", open.location);
    return open.how == FT_OPEN_BY_SERIAL_NUMBER && open.serial != nullptr
               ? "serial " + TerminalText(open.serial)
               : location;
}

// Each line stamped when it is written, under the lock: calls of several
// threads come in the order they returned, never a later time first.
void ExchangeLog::Show(const Exchange& exchange) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string name;
    if (exchange.call == Exchange::Call::Open) {
        name = NameOf(exchange);
        if (exchange.handle != nullptr) names_[exchange.handle] = name;
    } else {
        const auto known = names_.find(exchange.handle);
        name = known != names_.end() ? known->second : "a bridge opened elsewhere";
    }
    err_ << program_ << ": "
         << ExchangeLine(exchange, name, std::chrono::steady_clock::now() - started_) << '\n'
         << std::flush;
}

}  // namespace morlix::cli
