// --verbose: every exchange with the bridges on standard error while a run
// lives, one line each, as the exchange tap (exchange_tap.h) sees them.
#ifndef PROGRAMS_MORLIX_EXCHANGE_LOG_H
#define PROGRAMS_MORLIX_EXCHANGE_LOG_H

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "programs/morlix/bridges.h"
#include "programs/morlix/exchange_tap.h"

namespace morlix::cli {

/// --verbose's line for one exchange with the bridge called `bridge` (as
/// "index:0 MLX00001"), `sinceStart` into the run when it returned: "
/// 12.345 ms index:0 MLX00001 read 2 of 2 bytes in 2.617 ms: 64 01",
/// ", status N" added when the call failed. No line end.
std::string ExchangeLine(const Exchange& exchange, const std::string& bridge,
                         std::chrono::steady_clock::duration sinceStart);

/// A bridge as the lines name it: "index:N SERIAL" (the serial escaped,
/// left out when empty), as list shows it.
std::string BridgeName(const BridgeInfo& bridge);

/// Shows each exchange on `err` from construction to destruction, each line
/// after `program` and ": ", in the order the calls returned and stamped
/// with that time. Calls may come from several threads (list asks every
/// bridge from one of its own).
class ExchangeLog {
  public:
    ExchangeLog(std::ostream& err, std::string program);
    ~ExchangeLog();
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

    /// The bridges the command listed, by which a bridge opened by its
    /// location or serial number is named.
    void Know(const std::vector<BridgeInfo>& bridges);

  private:
    void Show(const Exchange& exchange);
    std::string NameOf(const Exchange& open) const;

    std::ostream& err_;
    std::string program_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::vector<BridgeInfo> known_;
    std::map<FT_HANDLE, std::string> names_;  // by the handle each open gave
};

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_EXCHANGE_LOG_H
