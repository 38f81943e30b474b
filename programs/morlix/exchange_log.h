// --verbose: every exchange with the bridges on standard error while a run
// lives, one line each, as the exchange tap (exchange_tap.h) sees them.
#ifndef PROGRAMS_MORLIX_EXCHANGE_LOG_H
#define PROGRAMS_MORLIX_EXCHANGE_LOG_H

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "programs/morlix/exchange_tap.h"

namespace morlix::cli {

/// --verbose's line for one exchange with bridge number `device` (numbered
/// as the command first met them), `sinceStart` into the run: "   12.345 ms
/// #1 read 2 of 2 bytes in 2.617 ms: 64 01", ", status N" added when the
/// call failed. No line end.
std::string ExchangeLine(const Exchange& exchange, int device,
                         std::chrono::steady_clock::duration sinceStart);

/// Shows each exchange on `err` from construction to destruction, each line
/// after `program` and ": ". Calls may come from several threads (list asks
/// every bridge from one of its own).
class ExchangeLog {
  public:
    ExchangeLog(std::ostream& err, std::string program);
    ~ExchangeLog();
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

  private:
    void Show(const Exchange& exchange);

    std::ostream& err_;
    std::string program_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::map<FT_HANDLE, int> devices_;
};

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_EXCHANGE_LOG_H
