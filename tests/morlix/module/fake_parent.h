// A parent that carries one child's frames by hand: it records what the child
// handed over and answers with scripted bytes through the child's
// ParseResponse, the way a forwarding master would, or refuses the frame.
#ifndef TESTS_MORLIX_MODULE_FAKE_PARENT_H
#define TESTS_MORLIX_MODULE_FAKE_PARENT_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "morlix/module/control_module.h"

namespace morlix::test {

using Bytes = std::vector<uint8_t>;

// A child reply frame: `body` (reply data and status byte) and its sum.
inline Bytes Framed(Bytes body) {
    unsigned sum = 0;
    for (uint8_t b : body) sum += b;
    body.push_back(static_cast<uint8_t>(sum));
    return body;
}

struct ChildCall {
    ControlModule* child;
    Bytes frame;
    uint16_t replyLength;
    int sendNow;
};

class FakeParent : public ControlModule {
  public:
    int TransferForChild(ControlModule* child, const uint8_t* frame, uint16_t frameLength,
                         uint16_t replyLength, int sendNow) override {
        calls.push_back({child, Bytes(frame, frame + frameLength), replyLength, sendNow});
        if (refuse) return 0;
        if (!replies.empty()) {
            Bytes reply = replies.front();
            replies.pop_front();
            // Delivered from a buffer of exactly the reply's size, so a read
            // past it shows under AddressSanitizer.
            std::vector<uint8_t> area(reply.begin(), reply.end());
            parseResults.push_back(child->ParseResponse(area.data(), uint16_t(area.size())));
        }
        return 1;
    }

    // Each exchange takes the next reply; with none left the frame is taken
    // and nothing is delivered, as when a master only queues it.
    void Answer(Bytes reply) { replies.push_back(std::move(reply)); }

    bool refuse = false;
    std::deque<Bytes> replies;
    std::vector<ChildCall> calls;
    std::vector<int> parseResults;
};

inline std::string Text(const ControlModule& m) { return m.errorText; }

}  // namespace morlix::test

#endif  // TESTS_MORLIX_MODULE_FAKE_PARENT_H
