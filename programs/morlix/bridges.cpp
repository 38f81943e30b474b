/*
 * Asks the masters of all bridges in parallel, one thread each, and gathers the answers by
 * position, falling back to the calling thread when no more threads can be started.
 */
#include "programs/morlix/bridges.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace morlix::cli {

std::vector<MasterAnswer> AskAllMasters(const std::vector<BridgeInfo>& bridges, uint32_t timeoutMs,
                                        const MasterAsker& ask, const AnswerCallback& onAnswer) {
    // Sized before any thread starts, so each one writes its own element without a lock.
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
            // On a throw, started is the first bridge without a thread: if the third of five
            // fails, positions 2 to 4 are asked below.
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

}  // namespace morlix::cli
