// Fixtures shared by the master's tests: the emulated bus, reset before every
// test, and a master opened on one bridge with its children behind it.
#ifndef TESTS_MORLIX_MASTER_MASTER_FIXTURE_H
#define TESTS_MORLIX_MASTER_MASTER_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"

namespace morlix::test {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

inline morlix::emu::Bus& bus() { return morlix::emu::Bus::Get(); }

// Modeled milliseconds since `startNs` on the bus clock.
inline double MsSince(morlix::emu::ModelNs startNs) {
    return static_cast<double>(bus().NowNs() - startNs) / 1e6;
}
// Time `bytes` take on an emulated line at its default 9600 baud, 8N1.
inline double LineMs(std::size_t bytes) { return static_cast<double>(bytes) * 10.0 / 9.6; }
// When an opened master's chip sends a reply's last byte: its latency timer
// (1 ms) beats on whole milliseconds from the opening, since every call ends
// on one, so the byte that reaches the chip `ms` after a call began leaves at
// the next whole millisecond. The model counts whole nanoseconds, a little
// under the exact line time, hence the margin.
inline double NextBeatMs(double ms) { return std::ceil(ms - 1e-4); }
// An exchange on an opened master: the write's USB frame, the request and
// reply on the line, the wait for the latency timer's beat after the last
// reply byte, and the USB frame that brings it to the host.
inline double ExchangeMs(std::size_t requestBytes, std::size_t replyBytes) {
    return NextBeatMs(1 + LineMs(requestBytes + replyBytes)) + 1;
}
// Tolerance for comparing modeled times: the model counts whole nanoseconds.
constexpr double kModelSlackMs = 0.001;

// Upper-case hex with single blanks, as the bus log writes the bytes of a write.
inline std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

// The bytes of a log line "FT_Write(i,08 01 ...)", whatever its result.
inline Bytes WrittenBytes(const std::string& line) {
    Bytes bytes;
    const std::size_t comma = line.find(',');
    const std::size_t close = line.find(')');
    if (comma == std::string::npos || close == std::string::npos) return bytes;
    for (std::size_t at = comma + 1; at + 1 < close; at += 3) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

inline bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names the cases of a parameterised test by their `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& caseInfo) const {
        return caseInfo.param.name;
    }
};

// Every test starts from an empty bus: no bridges, faults, log or elapsed time.
class BusTest : public ::testing::Test {
  protected:
    void SetUp() override { bus().Clear(); }
};

// A master opened on bridge 0, whose own module has ID 1, with a clean log.
class OpenMasterTest : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        bridge = &bus().Attach(1);
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        bus().ClearLog();
    }

    morlix::emu::Bridge* bridge = nullptr;
    Morlix master;
};

// Children of the opened master, each reaching an emulated child module.
class ChildForwardingTest : public OpenMasterTest {
  protected:
    // The emulated child at `port` with `childId`, and a module attached to it.
    ControlModule& AddChild(uint8_t port, uint8_t childId) {
        bridge->module.AddChild(port, childId);
        ControlModule& child = NewModule();
        EXPECT_EQ(child.Open(&master, port, childId), 1) << child.errorText;
        bus().ClearLog();
        return child;
    }

    // A module at `port` with `childId` where no emulated child answers.
    ControlModule& AddStranger(uint8_t port, uint8_t childId) {
        ControlModule& child = NewModule();
        EXPECT_EQ(child.Open(&master, port, childId), 0);
        bus().ClearLog();
        return child;
    }

    morlix::emu::ModuleFirmware& Firmware(uint8_t port, uint8_t childId) {
        return *bridge->module.FindChild(port, childId);
    }

    // Declared after the master, so children go before their parent.
    std::vector<std::unique_ptr<ControlModule>> children;

  private:
    ControlModule& NewModule() {
        children.push_back(std::make_unique<ControlModule>());
        return *children.back();
    }
};

}  // namespace morlix::test

#endif  // TESTS_MORLIX_MASTER_MASTER_FIXTURE_H
