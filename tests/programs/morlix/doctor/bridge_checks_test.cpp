// The doctor's checks through the D2XX calls, on the emulated bus: what the
// device list shows, each master asked, the latency timer read back, a
// bridge another program holds, masters that report one ID; and the report
// rendered as text and as JSON that its schema takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morlix/emulator/bus.h"
#include "morlix/emulator/state/emulated_state.h"
#include "programs/morlix/doctor/doctor.h"
#include "programs/morlix/doctor/doctor_render.h"
#include "tests/support/json_schema.h"
#include "tests/support/process_runner.h"
#ifndef _WIN32
#include <stdlib.h>

#include "tests/programs/morlix/doctor/holding_child.h"
#endif

namespace {

using morlix::cli::doctor::Build;
using morlix::cli::doctor::Finding;
using morlix::cli::doctor::Level;
using morlix::cli::doctor::Report;
using DoctorSetup = morlix::cli::doctor::Setup;

std::vector<Finding> Of(const Report& report, const std::string& check) {
    std::vector<Finding> found;
    for (const Finding& f : report.findings) {
        if (f.check == check) found.push_back(f);
    }
    return found;
}

class DoctorBridges : public ::testing::Test {
  protected:
    void SetUp() override { morlix::emu::Bus::Get().Clear(); }
    void TearDown() override {
        morlix::emu::Bus::Get().SetBridgeHolds(nullptr);
        morlix::emu::Bus::Get().SetChangeListener(nullptr);
        morlix::emu::Bus::Get().Clear();
    }

    static DoctorSetup EmulatedSetup() {
        DoctorSetup setup;
        setup.build = Build::Emulated;
        setup.timeoutMs = 50;
        return setup;
    }

    static Report Checked(const DoctorSetup& setup) {
        Report report;
        report.build = setup.build;
        morlix::cli::doctor::CheckBridges(setup, report);
        return report;
    }
};

TEST_F(DoctorBridges, EachMasterAnswersWithItsIdAndQuickTimer) {
    morlix::emu::Bus::Get().LoadDefault();
    const Report report = Checked(EmulatedSetup());
    EXPECT_FALSE(report.NeedsAction());
    const auto list = Of(report, "bridges");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "2 bridges found");
    const auto masters = Of(report, "master");
    ASSERT_EQ(masters.size(), 2u);
    EXPECT_EQ(masters[0].text, "the master answers, with ID 1");
    EXPECT_EQ(masters[0].reportedId, 1);
    EXPECT_EQ(*masters[0].subject.index, 0u);
    EXPECT_EQ(masters[0].subject.serial, "MLX00001");
    EXPECT_EQ(masters[0].subject.usbPath, "1-1");
    EXPECT_EQ(masters[1].reportedId, 2);
    const auto latency = Of(report, "latency");
    ASSERT_EQ(latency.size(), 2u);
    EXPECT_EQ(latency[0].latencyMs, 1);
    EXPECT_EQ(latency[0].level, Level::Ok);
    EXPECT_EQ(morlix::emu::Bus::Get().OpenHandles(), 0);
}

// What stands in the way, each a finding that needs action: nothing
// attached, a master that does not answer, a bridge that does not open, a
// latency timer the bridge did not take, two masters with one ID.
TEST_F(DoctorBridges, WhatNeedsAction) {
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    {
        const Report none = Checked(EmulatedSetup());
        EXPECT_TRUE(none.NeedsAction());
        ASSERT_EQ(none.findings.size(), 1u);
        EXPECT_EQ(none.findings[0].text, "no bridge found");
        EXPECT_NE(none.findings[0].advice.find("state directory"), std::string::npos);
    }
    bus.Attach(7).silent = true;
    bus.Attach(7, false);
    bus.Attach(7);
    bus.Attach(7);
    bus.FailCall("FT_SetLatencyTimer", FT_IO_ERROR, 1);
    const Report report = Checked(EmulatedSetup());
    EXPECT_TRUE(report.NeedsAction());
    const auto masters = Of(report, "master");
    ASSERT_EQ(masters.size(), 4u);
    EXPECT_EQ(masters[0].level, Level::Action);
    EXPECT_NE(masters[0].text.find("the master does not answer: "), std::string::npos);
    EXPECT_NE(masters[0].advice.find("--timeout"), std::string::npos);
    EXPECT_EQ(masters[1].level, Level::Action);
    EXPECT_EQ(masters[1].text,
              "the bridge does not open: Cannot open FT device with location 0x01200000: "
              "FT_OpenEx 3");
    const auto latency = Of(report, "latency");
    ASSERT_EQ(latency.size(), 3u);  // none for the bridge that did not open
    // The first open's latency timer stays at the chip's 16 ms.
    EXPECT_EQ(latency[0].level, Level::Action);
    EXPECT_EQ(latency[0].latencyMs, 16);
    EXPECT_NE(latency[0].text.find("every reply can wait up to 16 ms"), std::string::npos);
    EXPECT_EQ(latency[1].level, Level::Ok);
    EXPECT_EQ(latency[1].latencyMs, 1);
    const auto ids = Of(report, "ids");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].level, Level::Action);
    EXPECT_EQ(ids[0].text,
              "the masters of index:2 (serial MLX00003) and index:3 (serial MLX00004) all report "
              "ID 7, so --device id:7 cannot choose between them");
    EXPECT_EQ(ids[0].advice,
              "give one of them another ID: morlix-emulated set-id NEW --device index:3");
    EXPECT_EQ(bus.OpenHandles(), 0);

    // A backend that cannot read the timer back only says so.
    bus.Clear();
    bus.Attach(1);
    bus.FailCall("FT_GetLatencyTimer", FT_NOT_SUPPORTED, 1);
    const Report unread = Checked(EmulatedSetup());
    EXPECT_FALSE(unread.NeedsAction());
    const auto note = Of(unread, "latency");
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].level, Level::Note);
    EXPECT_EQ(note[0].text, "the latency timer cannot be read back here (status 17)");
    EXPECT_FALSE(note[0].latencyMs.has_value());
}

// Every --json document of the doctor, on every kind of finding the bus
// gives, against the shipped schema; the text has a heading per bridge and
// says how many findings need action.
TEST_F(DoctorBridges, RenderedReports) {
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    bus.Attach(1);
    bus.Attach(1).silent = true;
    bus.Attach(1);
    Report report = Checked(EmulatedSetup());
    Finding holder;
    holder.check = "holder";
    holder.level = Level::Action;
    holder.subject = {true, "", "MLX\x01\xff", 3};
    holder.text = "another program holds the bridge: PID 42 (mini\x1b[2Jcom)";
    holder.pid = 42;
    holder.path = "/dev/ttyUSB0";
    report.findings.push_back(holder);
    const auto json = morlix::cli::doctor::ReportJson(report);
    static morlix::test::JsonSchemas schemas(MORLIX_SCHEMA_DIR);
    const std::string text =
        json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    EXPECT_EQ(schemas.Check(nlohmann::json::parse(text), "morlix-doctor"), "") << json.dump(2);
    EXPECT_EQ(json["build"], "emulated");
    EXPECT_EQ(json["needsAction"], true);
    EXPECT_EQ(json["findings"].back()["bridge"]["serial"], "MLX\x01\xef\xbf\xbd");
    EXPECT_TRUE(json["findings"].back()["bridge"]["usbPath"].is_null());

    const std::string shown = morlix::cli::doctor::ReportText(report);
    EXPECT_EQ(shown.find("\x1b"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("setup\n  ok      bridges: 3 bridges found\n"), 0u) << shown;
    EXPECT_NE(shown.find("\n  ACTION  ids: the masters of index:0 (serial MLX00001) and "
                         "index:2 (serial MLX00003) all report ID 1"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("bridge index:1, USB path 1-2, serial MLX00002\n  ACTION  master: the "
                         "master does not answer"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("          to do: check the master's power"), std::string::npos);
    EXPECT_NE(shown.find("bridge index:3, serial MLX\\x01\\xff\n  ACTION  holder: another program "
                         "holds the bridge: PID 42 (mini\\x1b[2Jcom)"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\n3 findings need action\n"), std::string::npos) << shown;

    morlix::emu::Bus::Get().Clear();
    morlix::emu::Bus::Get().Attach(1);
    const Report fine = Checked(EmulatedSetup());
    EXPECT_EQ(schemas.Check(nlohmann::json::parse(morlix::cli::doctor::ReportJson(fine).dump()),
                            "morlix-doctor"),
              "");
    const std::string quiet = morlix::cli::doctor::ReportText(fine);
    EXPECT_EQ(quiet.substr(quiet.size() - 21), "nothing needs action\n") << quiet;
}

// Another program holds bridge 0 of the emulated bus, as morlix-emulated
// does: its lock file's flock names it; without a way to tell, the finding
// still says the bridge is held.
TEST_F(DoctorBridges, ABridgeHeldByAnotherProgram) {
    morlix::test::Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
#ifdef _WIN32
    ASSERT_TRUE(SetEnvironmentVariableA("LOCALAPPDATA", scratch.path.c_str()));
#else
    ASSERT_EQ(setenv("XDG_STATE_HOME", scratch.path.c_str(), 1), 0);
#endif
    ASSERT_EQ(morlix::emu::state::PrepareEmulatedBus("doctor-test"), 0);
    DoctorSetup setup = EmulatedSetup();
    setup.heldThrough = [](const morlix::master::BridgeInfo& bridge) {
        return std::vector<std::string>{morlix::emu::state::EmulatedBridgeLockPath(bridge.serial)};
    };
#ifndef _WIN32
    morlix::test::HoldingChild holder(
        [] {
            FT_HANDLE handle = nullptr;
            return FT_Open(0, &handle) == FT_OK;
        },
        "holder");
    ASSERT_TRUE(holder.ok());
    const Report report = Checked(setup);
    const auto held = Of(report, "holder");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].level, Level::Action);
    EXPECT_EQ(held[0].text, "another program holds the bridge: PID " +
                                std::to_string(holder.pid()) + " (holder)");
    EXPECT_EQ(held[0].pid, holder.pid());
    EXPECT_EQ(held[0].path, morlix::emu::state::EmulatedBridgeLockPath("MLX00001"));
    EXPECT_EQ(held[0].subject.serial, "MLX00001");
    // The other bridge is asked as ever.
    const auto masters = Of(report, "master");
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0].subject.serial, "MLX00002");
    EXPECT_EQ(masters[0].reportedId, 2);
#endif
    // Without the holder's file the doctor cannot name it.
    struct HeldByOthers : morlix::emu::BridgeHolds {
        bool Hold(std::size_t, morlix::emu::BridgeState&) override { return true; }
        void Release(std::size_t) override {}
        bool HeldElsewhere(std::size_t index, const std::string&) override { return index == 1; }
    };
    morlix::emu::Bus::Get().SetBridgeHolds(std::make_shared<HeldByOthers>());
    const auto unnamed = Of(Checked(EmulatedSetup()), "holder");
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].text, "another program holds the bridge");
    EXPECT_FALSE(unnamed[0].pid.has_value());
    EXPECT_EQ(unnamed[0].subject.serial, "MLX00002");
}

}  // namespace
