/*
 * Turns each exchange the tap reports into one line of text on a stream. The constructor registers
 * Show as the observer and the destructor removes it, and as there is one observer at a time, a
 * second log would take over from the first. Show numbers the handle, then ExchangeLine formats
 * the line without touching shared state.
 */
#include "programs/morlix/exchange_log.h"

#include <cstdio>
#include <utility>

#include "programs/morlix/output.h"

namespace morlix::cli {

std::string ExchangeLine(const Exchange& exchange, int device,
                         std::chrono::steady_clock::duration sinceStart) {
    const auto ms = [](std::chrono::steady_clock::duration d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ms",
                      std::chrono::duration<double, std::milli>(d).count());
        return std::string(text);
    };
    std::string line = ms(sinceStart);
    // Pads to 12 characters so that the columns line up: "2.617 ms" has 8 and gets 4 spaces. A
    // longer time is kept whole.
    line.insert(0, line.size() < 12 ? 12 - line.size() : 0, ' ');
    line += " #" + std::to_string(device) + " ";
    const std::string bytes = std::to_string(exchange.asked) + " bytes";
    std::string hex;
    if (exchange.bytes != nullptr) {
        for (uint32_t i = 0; i < exchange.done; ++i) {
            hex += (i == 0 ? ": " : " ") + Hex(exchange.bytes + i, 1);
        }
    }
    switch (exchange.call) {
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

ExchangeLog::ExchangeLog(std::ostream& err, std::string program)
    : err_(err), program_(std::move(program)), started_(std::chrono::steady_clock::now()) {
    ObserveExchanges([this](const Exchange& exchange) { Show(exchange); });
}

ExchangeLog::~ExchangeLog() { ObserveExchanges({}); }

// Bridges are numbered as they are first met.
void ExchangeLog::Show(const Exchange& exchange) {
    // Guards both the map and the stream, so lines from several threads do not mix.
    const std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves a known handle's number alone. The size is taken before the insertion, so the
    // first handle gets 1.
    const auto known = devices_.emplace(exchange.handle, static_cast<int>(devices_.size()) + 1);
    err_ << program_ << ": "
         << ExchangeLine(exchange, known.first->second, exchange.started - started_) << '\n'
         << std::flush;
}

}  // namespace morlix::cli
