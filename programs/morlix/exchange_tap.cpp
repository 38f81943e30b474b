/*
 * Holds one observer for the whole program, built on first use and empty until ObserveExchanges
 * sets it.
 */
#include "programs/morlix/exchange_tap.h"

#include <utility>

namespace morlix::cli {

ExchangeObserver& CurrentExchangeObserver() {
    static ExchangeObserver observer;
    return observer;
}

void ObserveExchanges(ExchangeObserver observer) {
    CurrentExchangeObserver() = std::move(observer);
}

}  // namespace morlix::cli
