// The morlix command in-process: every subcommand's main path, the choice of
// bridge, the failures of devices and modules, and bad arguments, each of
// which must leave the bus untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/morlix/cli_fixture.h"

namespace morlix::cli::test {
namespace {

using Args = std::vector<std::string>;

// --- choosing a bridge ---------------------------------------------------

TEST_F(TwoBridges, ListShowsEveryBridgeWithItsMaster) {
    const Result run = Command({"--json", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json json = Parsed(run);
    ASSERT_EQ(json["bridges"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const nlohmann::json& bridge = json["bridges"][i];
        EXPECT_EQ(bridge["index"], i);
        EXPECT_EQ(bridge["serial"], i == 0 ? "MLX00001" : "MLX00002");
        EXPECT_EQ(bridge["description"], morlix::emu::kDefaultDescription);
        EXPECT_EQ(bridge["usbPath"], i == 0 ? "1-1" : "1-2");
        EXPECT_EQ(bridge["location"], i == 0 ? 0x01100000 : 0x01200000);
        EXPECT_EQ(bridge["usbId"], "0403:6001");
        EXPECT_EQ(bridge["master"], (nlohmann::json{{"role", "master"}, {"reportedId", i + 1}}));
        EXPECT_TRUE(bridge["error"].is_null());
        EXPECT_EQ(bridge["masterId"], i + 1);  // deprecated, format 1's name
    }
    EXPECT_EQ(bus().OpenHandles(), 0);

    const Result text = Command({"list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(Contains(text.out, "INDEX")) << text.out;
    EXPECT_TRUE(Contains(text.out, "MLX00002")) << text.out;
    EXPECT_TRUE(Contains(text.out, "ID 2")) << text.out;
}

TEST_F(TwoBridges, ListShowsASilentOrBusyBridgeWithoutFailing) {
    second->ReplyWith({});  // the master says nothing: the read times out
    const Result run = Command({"--json", "--timeout", "50", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["bridges"][0]["master"]["reportedId"], 1);
    EXPECT_TRUE(json["bridges"][1]["master"].is_null());
    EXPECT_FALSE(json["bridges"][1]["error"].get<std::string>().empty());
    // The timeout given reached the bridge.
    EXPECT_FALSE(bus().LogOf("FT_SetTimeouts(1,50,50)").empty());

    first->openable = false;
    json = Parsed(Command({"--json", "list"}));
    EXPECT_TRUE(json["bridges"][0]["master"].is_null());
    EXPECT_TRUE(Contains(json["bridges"][0]["error"], "Cannot open")) << json.dump();
    EXPECT_EQ(json["bridges"][1]["master"]["reportedId"], 2);
}

TEST_F(TwoBridges, ListWithDeviceShowsOnlyThatBridge) {
    for (const char* device :
         {"index:1", "serial:MLX00002", "id:2", "usb:1-2", "location:0x01200000"}) {
        const nlohmann::json json = Parsed(Command({"list", "--json", "--device", device}));
        ASSERT_EQ(json["bridges"].size(), 1u) << device;
        EXPECT_EQ(json["bridges"][0]["master"]["reportedId"], 2) << device;
    }
    const Result none = Command({"list", "--device", "serial:NOPE"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
}

// --- what devices name themselves ---------------------------------------

// Any bytes may come from a bridge: none may stop the JSON of every bridge,
// clear the screen, or break the table or the hint that lists them.
TEST_F(TwoBridges, OddDeviceTextsNeitherBreakJsonNorReachTheTerminalRaw) {
    first->serialNumber = "MLX\x1b[2J";
    first->description = "two\nlines \xe6\x97";  // a control and a character cut short
    second->description = "\xff\xfe Latin-1 \xe9";
    const Result run = Command({"--json", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = Parsed(run);
    ASSERT_EQ(json["bridges"].size(), 2u) << run.out;
    EXPECT_EQ(json["bridges"][0]["serial"], "MLX\x1b[2J");  // JSON escapes it as \u001b
    EXPECT_EQ(json["bridges"][0]["description"], "two\nlines \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(json["bridges"][1]["description"], "\xef\xbf\xbd\xef\xbf\xbd Latin-1 \xef\xbf\xbd");

    const Result text = Command({"list"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_FALSE(Contains(text.out, "\x1b")) << text.out;
    EXPECT_TRUE(Contains(text.out, "MLX\\x1b[2J")) << text.out;
    EXPECT_TRUE(Contains(text.out, "two\\x0alines \\xe6\\x97")) << text.out;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;

    const Result hint = Command({"id"});
    EXPECT_EQ(hint.status, 2);
    EXPECT_FALSE(Contains(hint.err, "\x1b")) << hint.err;
    EXPECT_FALSE(Contains(hint.err, "or serial:MLX\\x1b")) << "no serial to type: " << hint.err;
    EXPECT_EQ(std::count(hint.err.begin(), hint.err.end(), '\n'), 3) << hint.err;
}

// The columns of the table line up on the screen, whatever the bytes per
// character: each column starts at one display column in every row.
TEST_F(TwoBridges, ListColumnsLineUpByDisplayWidth) {
    first->description =
        "Br\xc3\xbc"
        "cke \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac";  // 13 columns
    const Result text = Command({"list"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::istringstream lines(text.out);
    std::string line;
    std::vector<std::size_t> starts;
    while (std::getline(lines, line)) {
        // The USB column: "USB" in the header, "1-" in the rows.
        const std::size_t at = line.find(starts.empty() ? "USB" : "1-");
        ASSERT_NE(at, std::string::npos) << line;
        std::size_t columns = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++columns;
        }
        // The two ideographs take two columns each.
        if (Contains(line.substr(0, at), "\xe6\x97\xa5")) columns += 2;
        starts.push_back(columns);
    }
    ASSERT_EQ(starts.size(), 3u) << text.out;
    EXPECT_EQ(starts[1], starts[0]) << text.out;
    EXPECT_EQ(starts[2], starts[0]) << text.out;
}

// With two bridges, a wrong guess would write to the wrong module: every
// subcommand but list refuses, names both, and touches neither.
TEST_F(TwoBridges, WithoutDeviceEverySubcommandButListRefuses) {
    const std::vector<Args> cases = {{"set-id", "3"},
                                     {"id"},
                                     {"id", "--child", "1:5"},
                                     {"scan"},
                                     {"aux"},
                                     {"aux", "--set", "1"},
                                     {"settings", "--set", "time=1"},
                                     {"reset"}};
    for (const Args& args : cases) {
        bus().ClearLog();
        const Result run = Command(args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_TRUE(Contains(run.err, "2 bridges are attached")) << run.err;
        EXPECT_TRUE(Contains(run.err, "--device index:0")) << run.err;
        EXPECT_TRUE(Contains(run.err, "--device index:1")) << run.err;
        EXPECT_TRUE(Contains(run.err, "serial:MLX00001")) << run.err;
        EXPECT_TRUE(bus().LogOf("FT_Write").empty()) << args[0];
        EXPECT_TRUE(bus().LogOf("FT_Open").empty()) << args[0];
    }
    EXPECT_EQ(first->module.id, 1);
    EXPECT_EQ(second->module.id, 2);
}

TEST_F(TwoBridges, DeviceChoosesTheBridgeBeforeOrAfterTheSubcommand) {
    const std::vector<Args> cases = {{"--device", "index:1", "id"},
                                     {"id", "--device", "index:1"},
                                     {"id", "--device", "serial:MLX00002"},
                                     {"--device", "id:2", "id"}};
    for (const Args& args : cases) {
        const Result run = Command(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "2\n") << args[1];
    }
    EXPECT_EQ(bus().OpenHandles(), 0);
}

// Another program holds the first bridge, as the emulated bus's lock files
// or a real bridge's open tell it.
struct FirstHeldElsewhere : morlix::emu::BridgeHolds {
    bool Hold(std::size_t index, morlix::emu::BridgeState&) override { return index != 0; }
    void Release(std::size_t) override {}
    bool HeldElsewhere(std::size_t index, const std::string&) override { return index == 0; }
};

// list says "in use", and every other subcommand that another program holds
// the bridge it needs, as a device failure: not that no master reports the
// ID asked for, which would be a usage error.
TEST_F(TwoBridges, ABridgeAnotherProgramHoldsIsNamedAsHeld) {
    bus().SetBridgeHolds(std::make_shared<FirstHeldElsewhere>());
    const std::string held = "another program holds bridge index:0 (serial MLX00001)";
    const Result text = Command({"list"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(Contains(text.out, "0x01100000  -        in use\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "0x01200000  1 ms     ID 2\n")) << text.out;
    const nlohmann::json json = Parsed(Command({"--json", "list"}));
    EXPECT_EQ(json["bridges"][0]["inUse"], true);
    EXPECT_EQ(json["bridges"][0]["error"], held);
    EXPECT_TRUE(json["bridges"][0]["latencyMs"].is_null());
    const struct {
        Args args;
        std::string message;
    } cases[] = {
        {{"id", "--device", "index:0"}, held},
        {{"set-id", "7", "--device", "serial:MLX00001"}, held},
        {{"aux", "--set", "7", "--device", "usb:1-1"}, held},
        {{"id", "--device", "id:1"},
         held + "; its master could not be asked, and no other bridge's master reports ID 1"},
    };
    for (const auto& c : cases) {
        bus().ClearLog();
        const Result run = Command(c.args);
        EXPECT_EQ(run.status, 1) << c.args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "morlix: " + c.message + "\n");
        EXPECT_TRUE(bus().LogOf("FT_OpenEx(location:0x01100000)=>0").empty()) << c.args[0];
        Args withJson = c.args;
        withJson.push_back("--json");
        EXPECT_EQ(Command(withJson).status, 1);
    }
    EXPECT_EQ(Command({"id", "--device", "id:2"}).out, "2\n");
    EXPECT_EQ(first->module.id, 1);
    EXPECT_EQ(first->module.auxByte, 0);
    bus().SetBridgeHolds(nullptr);
}

// A station chooses by port: the USB path or the location list shows
// opens that bridge, and only it, in every subcommand.
TEST_F(TwoBridges, UsbPathAndLocationChooseTheBridgeInEverySubcommand) {
    const std::vector<Args> cases = {
        {"id"},    {"id", "--child", "1:3"}, {"scan", "--ports", "1", "--ids", "0-9"},
        {"aux"},   {"aux", "--set", "1"},    {"settings"},
        {"reset"}, {"renumber", "1:3=4"},    {"set-id", "3"}};
    for (const char* device : {"usb:1-2", "location:0x01200000", "location:18874368"}) {
        for (Args args : cases) {
            bus().ClearLog();
            args.push_back("--device");
            args.push_back(device);
            const Result run = Command(args);
            EXPECT_EQ(run.status, 0) << args[0] << " " << device << ": " << run.err;
            // set-id asks the other master afterwards, whether it has that ID.
            const std::vector<std::string> opens = bus().LogOf("FT_OpenEx");
            ASSERT_FALSE(opens.empty());
            EXPECT_EQ(opens[0], "FT_OpenEx(location:0x01200000)=>1") << args[0] << " " << device;
            EXPECT_EQ(opens.size(), args[0] == std::string("set-id") ? 2u : 1u) << args[0];
            if (morlix::emu::ModuleFirmware* moved = second->module.FindChild(1, 4)) moved->id = 3;
        }
    }
    EXPECT_EQ(first->module.id, 1);
    EXPECT_EQ(second->module.id, 3);
}

TEST_F(TwoBridges, UnknownDeviceIsAUsageErrorAndWritesNothing) {
    for (const char* device :
         {"index:2", "serial:MLX00009", "id:9", "usb:1-9", "usb:2-2", "location:0x01900000"}) {
        bus().ClearLog();
        const Result run = Command({"set-id", "4", "--device", device});
        EXPECT_EQ(run.status, 2) << device;
        EXPECT_EQ(run.out, "") << device;
        EXPECT_FALSE(run.err.empty());
        for (const std::string& line : bus().LogOf("FT_Write")) {
            // id:N asks every master its ID (05) and nothing more.
            EXPECT_TRUE(Contains(line, ",05)")) << line;
        }
    }
    EXPECT_EQ(first->module.id, 1);
    EXPECT_EQ(second->module.id, 2);
}

// A serial number two bridges share, or an ID two masters report, names no
// bridge: a usage error that lists both by index and writes nothing.
TEST_F(TwoBridges, ADeviceThatTwoBridgesMatchIsAUsageError) {
    const struct {
        const char* device;
        const char* message;
        std::function<void()> arrange;
    } cases[] = {
        {"serial:MLX00001",
         "morlix: 2 bridges have the serial number MLX00001; choose one with "
         "--device index:N:\n",
         [this] { second->serialNumber = "MLX00001"; }},
        {"id:1", "morlix: 2 masters report ID 1; choose one with --device index:N:\n",
         [this] { second->module.id = 1; }},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange();
        const Result run = Command({"set-id", "4", "--device", c.device});
        EXPECT_EQ(run.status, 2) << c.device;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        EXPECT_TRUE(Contains(run.err, "--device index:0")) << run.err;
        EXPECT_TRUE(Contains(run.err, "--device index:1")) << run.err;
        // A shared serial number is no way to choose; distinct ones are.
        EXPECT_EQ(Contains(run.err, "or serial:MLX00001"), std::string(c.device) == "id:1")
            << run.err;
        EXPECT_EQ(first->module.id, 1) << c.device;
        EXPECT_NE(second->module.id, 4) << c.device;
    }
}

TEST_F(TwoBridges, SetIdOnAChildIsReadBackAtItsNewId) {
    const Result run = Command({"--json", "set-id", "9", "--device", "index:0", "--child", "1:5"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["target"], (nlohmann::json{{"role", "child"}, {"port", 1}, {"id", 5}}));
    EXPECT_EQ(json["newId"], 9);
    EXPECT_NE(first->module.FindChild(1, 9), nullptr);
    EXPECT_EQ(first->module.FindChild(1, 5), nullptr);
    // The other child with ID 5, on port 2, is not touched.
    EXPECT_NE(first->module.FindChild(2, 5), nullptr);

    const nlohmann::json scan = Parsed(Command({"--json", "scan", "--device", "index:0"}));
    EXPECT_EQ(scan["children"][0], (nlohmann::json{{"role", "child"}, {"port", 1}, {"id", 9}}));
}

// Masters are chosen by the ID they report: one given the ID another
// attached master reports is written all the same, with a warning that
// names the other bridge.
TEST_F(TwoBridges, SetIdOfAMasterToAnotherMastersIdWarnsNamingThatBridge) {
    for (const bool json : {false, true}) {
        first->module.id = 1;
        Args args = {"set-id", "2", "--device", "index:0"};
        if (json) args.push_back("--json");
        const Result run = Command(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err,
                  "morlix: warning: the master of bridge index:1 (serial MLX00002) already "
                  "reports ID 2: --device id:2 cannot tell the two apart\n");
        EXPECT_EQ(first->module.id, 2);
    }
    const Result other = Command({"set-id", "3", "--device", "index:0"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(first->module.id, 3);
}

TEST_F(TwoBridges, SetIdRefusesAnIdThatAnotherChildOnThePortAnswersTo) {
    bus().ClearLog();
    const Result run = Command({"set-id", "5", "--device", "index:0", "--child", "2:12"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "ID 5 already answers on port 2")) << run.err;
    EXPECT_NE(first->module.FindChild(2, 12), nullptr);
    for (const std::string& line : bus().LogOf("FT_Write")) {
        EXPECT_FALSE(Contains(line, " 04 ")) << "an ID was written: " << line;
    }
    // The same ID again, or one free on that port, is fine.
    EXPECT_EQ(Command({"set-id", "12", "--device", "index:0", "--child", "2:12"}).status, 0);
    EXPECT_EQ(Command({"set-id", "5", "--device", "index:0", "--child", "1:5"}).status, 0);
}

// --- scan ------------------------------------------------------------------

TEST_F(TwoBridges, ScanDrawsTheTreeOfTheChosenMaster) {
    const Result run = Command({"scan", "--device", "index:0", "--ascii"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "master ID 1\n"
              "|-- port 1\n"
              "|   `-- ID 5\n"
              "`-- port 2\n"
              "    |-- ID 5\n"
              "    `-- ID 12\n");
    // Standard error is no terminal here: no progress bar.
    EXPECT_EQ(run.err, "");

    const Result other = Command({"--ascii", "scan", "--device", "index:1"});
    EXPECT_EQ(other.out, "master ID 2\n`-- port 1\n    `-- ID 3\n");
}

TEST_F(TwoBridges, ScanOfTwoPortsAndEveryIdTakesAtMost17ForwardingRequests) {
    bus().ClearLog();
    const Result run =
        Command({"--json", "scan", "--device", "index:0", "--ports", "1-2", "--ids", "0-254"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["candidates"], 510);
    EXPECT_LE(ForwardingWrites(), 17);
    EXPECT_EQ(json["forwardingRequests"], ForwardingWrites());
    EXPECT_EQ(json["children"].size(), 3u);
    EXPECT_TRUE(json["unasked"].empty());
    // Only GetModuleId requests went out: the scan writes to no module.
    for (const std::string& line : bus().LogOf("FT_Write")) {
        EXPECT_TRUE(Contains(line, ",05)") || Contains(line, ",08 ")) << line;
    }
}

TEST_F(TwoBridges, ScanTakesAMalformedOrMissingSubReplyAsNoChild) {
    first->module.AddChild(3, 20).fault = morlix::emu::ChildFault::BadChecksum;
    first->module.AddChild(3, 21).fault = morlix::emu::ChildFault::WrongLength;
    first->module.AddChild(3, 22).fault = morlix::emu::ChildFault::BadStatus;
    // No sub-reply at all shifts those after it onto the wrong requests;
    // the scan notices and asks again in smaller batches.
    first->module.AddChild(3, 23).fault = morlix::emu::ChildFault::Missing;
    first->module.AddChild(3, 24);
    first->module.AddChild(3, 40);
    // A line cut short loses the sub-replies after it: 31 would go unseen.
    first->module.AddChild(4, 30).fault = morlix::emu::ChildFault::CutShort;
    first->module.AddChild(4, 31);
    const Result run = Command({"--json", "scan", "--device", "index:0", "--ports", "1-4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["children"], (nlohmann::json{{{"role", "child"}, {"port", 1}, {"id", 5}},
                                                {{"role", "child"}, {"port", 2}, {"id", 5}},
                                                {{"role", "child"}, {"port", 2}, {"id", 12}},
                                                {{"role", "child"}, {"port", 3}, {"id", 24}},
                                                {{"role", "child"}, {"port", 3}, {"id", 40}},
                                                {{"role", "child"}, {"port", 4}, {"id", 31}}}));
    EXPECT_TRUE(json["unasked"].empty());
}

TEST_F(TwoBridges, AFailedForwardingRequestIsAskedAgainInHalves) {
    first->ReplyWith({1, 'd'});  // the master's own ID
    first->ReplyWith({'x'});     // the first forwarding request fails
    const Result run =
        Command({"--json", "scan", "--device", "index:0", "--ports", "1-2", "--ids", "0-254"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["children"].size(), 3u);
    // 17 batches, the first of them failed and asked again as 15 and 16.
    EXPECT_EQ(json["forwardingRequests"], 19);
    EXPECT_EQ(ForwardingWrites(), 19);
}

TEST_F(TwoBridges, ACandidateThatFailsAloneIsReportedAndTheScanGoesOn) {
    first->ReplyWith({1, 'd'});
    first->ReplyWith({'x'});  // 5 and 6 together
    first->ReplyWith({'x'});  // 5 alone
    const Result run = Command(
        {"scan", "--device", "index:0", "--ports", "1", "--ids", "5-6", "--ascii", "--json"});
    EXPECT_EQ(run.status, 1);
    const nlohmann::json json = Parsed(run);
    // 5 and 6 failed together; 5 alone again failed, 6 alone answered
    // nothing, and the master still answers.
    EXPECT_EQ(json["unasked"], (nlohmann::json{{{"role", "child"}, {"port", 1}, {"id", 5}}}));
    EXPECT_TRUE(Contains(run.err, "1 port and ID pair could not be asked")) << run.err;
    EXPECT_TRUE(Contains(run.err, "Read size missmatch")) << run.err;
}

// --- the other subcommands on one bridge ---------------------------------

// The latency timer as the backend read it back once open: 1 ms from the 0
// the library asks for, the chip's 16 where the backend could not set it,
// nothing where it cannot read it.
TEST_F(OneBridge, ListShowsTheLatencyTimerReadBack) {
    const struct {
        const char* failing;
        FT_STATUS status;
        const char* shown;
        nlohmann::json ms;
    } cases[] = {{nullptr, FT_OK, "  1 ms  ", 1},
                 {"FT_SetLatencyTimer", FT_IO_ERROR, "  16 ms  ", 16},
                 {"FT_GetLatencyTimer", FT_NOT_SUPPORTED, "  -        ID 1", nullptr}};
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            if (c.failing != nullptr) bus().FailCall(c.failing, c.status, 1);
            const Result run = Command(json ? Args{"--json", "list"} : Args{"list"});
            ASSERT_EQ(run.status, 0) << run.err;
            if (json) {
                EXPECT_EQ(Parsed(run)["bridges"][0]["latencyMs"], c.ms) << run.out;
            } else {
                EXPECT_TRUE(Contains(run.out, "LATENCY")) << run.out;
                EXPECT_TRUE(Contains(run.out, c.shown)) << run.out;
            }
        }
    }
}

TEST_F(OneBridge, EverySubcommandWorksWithoutDevice) {
    Result run = Command({"id"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1\n");
    EXPECT_EQ(Command({"id", "--child", "2:7"}).out, "7\n");

    run = Command({"set-id", "4"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "the master now has ID 4\n");
    EXPECT_EQ(bridge->module.id, 4);

    run = Command({"aux", "--set", "0x2a"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "42\n");
    EXPECT_EQ(bridge->module.auxByte, 42);
    EXPECT_EQ(Command({"aux"}).out, "42\n");
    EXPECT_EQ(Command({"aux", "--child", "1:5", "--set", "200"}).out, "200\n");
    EXPECT_EQ(bridge->module.FindChild(1, 5)->auxByte, 200);

    run = Command({"settings", "--set", "bytes=00:11:22:33:44:55:66:77", "--set", "time=2.3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "bytes 0011223344556677\ntime 2.3\n");
    const uint8_t expected[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(std::memcmp(bridge->module.settings, expected, 8), 0);
    // A part not given keeps what the module holds.
    run = Command({"settings", "--set", "time=0.5"});
    EXPECT_EQ(run.out, "bytes 0011223344556677\ntime 0.5\n");
    // Digits on one side of the point are enough.
    for (const char* time : {".5", "5."}) {
        run = Command({"settings", "--set", std::string("time=") + time});
        EXPECT_EQ(run.status, 0) << time << ": " << run.err;
        EXPECT_EQ(run.out, std::string("bytes 0011223344556677\ntime ") +
                               (time[0] == '.' ? "0.5" : "5") + "\n");
    }
    // Times show as they are typed, never in exponent notation.
    for (const char* time : {"0.0001", "4294966"}) {
        run = Command({"settings", "--set", std::string("time=") + time});
        EXPECT_EQ(run.out, std::string("bytes 0011223344556677\ntime ") + time + "\n");
    }

    bus().ClearLog();
    run = Command({"reset"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(bus().LogOf("FT_ResetPort").size(), 1u);
    run = Command({"reset", "--child", "2:7"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(bridge->module.FindChild(2, 7)->commands.back(), CM_CMD_RESET);
    EXPECT_EQ(bus().OpenHandles(), 0);
}

// Format 2's vocabulary in every subcommand: the bridge used, the module
// acted on as one object whose "id" is always the address, and what was
// read named for what it is; format 1's names beside them for one release.
TEST_F(OneBridge, EverySubcommandWritesJson) {
    struct Case {
        Args args;
        nlohmann::json expected;    // without "format" and "bridge"
        nlohmann::json deprecated;  // format 1's members, as format 1 had them
    };
    const nlohmann::json master = {{"role", "master"}};
    const auto child = [](int port, int id) {
        return nlohmann::json{{"role", "child"}, {"port", port}, {"id", id}};
    };
    const std::vector<Case> cases = {
        {{"id"},
         {{"target", {{"role", "master"}, {"reportedId", 1}}}},
         {{"module", "master"}, {"id", 1}}},
        {{"id", "--child", "1:5"},
         {{"target", {{"role", "child"}, {"port", 1}, {"id", 5}, {"reportedId", 5}}}},
         {{"module", "child"}, {"port", 1}, {"id", 5}}},
        {{"aux", "--child", "2:7"},
         {{"target", child(2, 7)}, {"aux", 0}},
         {{"module", "child"}, {"port", 2}, {"id", 7}, {"aux", 0}}},
        {{"settings", "--set", "bytes=0102030405060708,time=1.5"},
         {{"target", master}, {"bytes", "0102030405060708"}, {"timeSeconds", 1.5}},
         {{"module", "master"}, {"bytes", "0102030405060708"}, {"timeSeconds", 1.5}}},
        {{"reset", "--child", "1:5"},
         {{"target", child(1, 5)}, {"reset", true}},
         {{"module", "child"}, {"port", 1}, {"id", 5}, {"reset", true}}},
        {{"set-id", "9", "--child", "2:7"},
         {{"target", child(2, 7)}, {"newId", 9}},
         {{"module", "child"}, {"port", 2}, {"previousId", 7}, {"id", 9}}},
        {{"set-id", "8"}, {{"target", master}, {"newId", 8}}, {{"module", "master"}, {"id", 8}}},
    };
    for (const Case& c : cases) {
        Args args = c.args;
        args.push_back("--json");
        const Result run = Command(args);
        EXPECT_EQ(run.status, 0) << run.err;
        nlohmann::json json = Parsed(run);
        EXPECT_EQ(json["format"], 2) << args[0];
        EXPECT_EQ(json["bridge"]["serial"], "MLX00001") << args[0];
        EXPECT_EQ(json["bridge"]["index"], 0) << args[0];
        nlohmann::json current;
        nlohmann::json old;
        for (const auto& [name, value] : json.items()) {
            if (name == "format" || name == "bridge") continue;
            (c.expected.contains(name) ? current : old)[name] = value;
        }
        // A result member such as "aux" is in both formats.
        for (const auto& [name, value] : c.deprecated.items()) {
            if (c.expected.contains(name)) old[name] = json[name];
        }
        EXPECT_EQ(current, c.expected) << args[0];
        EXPECT_EQ(old, c.deprecated) << args[0];
    }
}

// A module may hold a time that is no number: timeSeconds stays a number
// or null, never a string; the text output says what it holds.
TEST_F(OneBridge, SettingsJsonKeepsOneTypeForATimeThatIsNoNumber) {
    const struct {
        uint8_t bits[4];  // the float, least significant byte first
        const char* text;
    } cases[] = {
        {{0x00, 0x00, 0xc0, 0x7f}, "nan"},
        {{0x00, 0x00, 0x80, 0x7f}, "inf"},
        {{0x00, 0x00, 0x80, 0xff}, "-inf"},
        {{0x00, 0x00, 0xc0, 0x3f}, "1.5"},
    };
    for (const auto& c : cases) {
        std::memcpy(bridge->module.settings + 8, c.bits, 4);
        const Result run = Command({"--json", "settings"});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json json = Parsed(run);
        EXPECT_EQ(Command({"settings"}).out,
                  std::string("bytes 0000000000000000\ntime ") + c.text + "\n");
        if (std::string(c.text) == "1.5") {
            EXPECT_EQ(json["timeSeconds"], 1.5) << run.out;
        } else {
            EXPECT_TRUE(json["timeSeconds"].is_null()) << run.out;
        }
    }
}

// doctor on the emulated bus: each master asked; its status is 1 exactly
// when a finding needs action, which is its result, not a failure message.
TEST_F(OneBridge, DoctorSaysWhatNeedsActionAndExitsOneForIt) {
    Result run = Command({"doctor"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contains(run.out, "  ok      master: the master answers, with ID 1\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\nnothing needs action\n")) << run.out;
    nlohmann::json json = Parsed(Command({"--json", "doctor"}));
    EXPECT_EQ(json["build"], "emulated");
    EXPECT_EQ(json["needsAction"], false);

    bridge->silent = true;
    run = Command({"doctor", "--timeout", "20"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contains(run.out, "  ACTION  master: the master does not answer")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\n1 finding needs action\n")) << run.out;
    run = Command({"--json", "doctor", "--timeout", "20"});
    EXPECT_EQ(run.status, 1);
    json = Parsed(run);
    EXPECT_EQ(json["needsAction"], true);
    EXPECT_EQ(bus().OpenHandles(), 0);
}

TEST_F(OneBridge, AChildThatDoesNotAnswerFails) {
    const Result run = Command({"id", "--child", "1:7"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "Unable to open ID=7 module")) << run.err;
    EXPECT_TRUE(Contains(run.err, "child 1:7")) << run.err;
}

// With --json a failure is a JSON object on standard error too: the exit
// status, the message, the library's own text, the bridges to choose from.
TEST_F(TwoBridges, WithJsonAFailureIsAJsonObjectOnStandardError) {
    const auto error = [](const Result& run) {
        nlohmann::json json = nlohmann::json::parse(run.err, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << "not JSON: " << run.err;
        EXPECT_EQ(run.out, "");
        return json.is_discarded() ? nlohmann::json() : json["error"];
    };
    nlohmann::json e = error(Command({"-j", "id", "--device", "index:0", "--child", "1:77"}));
    EXPECT_EQ(e["status"], 1);
    EXPECT_TRUE(Contains(e["message"], "cannot open child 1:77")) << e;
    EXPECT_TRUE(Contains(e["moduleText"], "Unable to open ID=77 module")) << e;

    e = error(Command({"id", "--json"}));  // two bridges and no --device
    EXPECT_EQ(e["status"], 2);
    EXPECT_EQ(e["message"], "2 bridges are attached; choose one with --device");
    ASSERT_EQ(e["bridges"].size(), 2u) << e;
    EXPECT_EQ(e["bridges"][1]["serial"], "MLX00002");

    e = error(Command({"--json", "set-id", "255"}));  // found before anything is opened
    EXPECT_EQ(e["status"], 2);
    EXPECT_TRUE(Contains(e["message"], "reserved for the master")) << e;
    EXPECT_TRUE(e["moduleText"].is_null());
    e = error(Command({"-jv", "--bogus"}));
    EXPECT_EQ(e["message"], "unknown option '--bogus'");

    // Without --json the message stays text.
    EXPECT_EQ(Command({"set-id", "255"}).err.rfind("morlix: the new ID 255", 0), 0u);
}

TEST_F(OneBridge, AReadBackThatDiffersFails) {
    bridge->ReplyWith({'d'});     // the write is taken...
    bridge->ReplyWith({4, 'd'});  // ...yet the module reports 4
    const Result run = Command({"set-id", "9", "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "reports ID 4")) << run.err;
}

TEST_F(OneBridge, AWriteTheMasterRefusesFailsWithItsStatus) {
    bridge->ReplyWith({'r'});
    const Result run = Command({"set-id", "9"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "status 114 ('r')")) << run.err;
    // Nothing read back after a refused write.
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
}

TEST_F(OneBridge, AFailingWriteFailsWithTheLibrarysMessage) {
    bus().FailCall("FT_Write", FT_IO_ERROR);
    const Result run = Command({"set-id", "9"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "Fail in FT_Write 4")) << run.err;
    EXPECT_EQ(bridge->module.id, 1);

    bus().FailCall("FT_Write", FT_IO_ERROR);
    const Result child = Command({"set-id", "9", "--child", "1:5"});
    EXPECT_EQ(child.status, 1);
    EXPECT_TRUE(Contains(child.err, "Fail in FT_Write 4")) << child.err;
}

TEST_F(OneBridge, ANoDeviceFailsEverySubcommandButList) {
    bus().Clear();
    for (const Args& args : std::vector<Args>{{"id"}, {"set-id", "3"}, {"scan"}, {"aux"}}) {
        const Result run = Command(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(run.err, "No FT device found")) << run.err;
    }
    const Result list = Command({"--json", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(Parsed(list), (nlohmann::json{{"format", 2}, {"bridges", nlohmann::json::array()}}));
    EXPECT_EQ(Command({"list"}).err, "morlix: no bridge attached\n");
}

// Each of these is a usage error, found before any D2XX call.
TEST_F(OneBridge, BadArgumentsAreUsageErrorsThatTouchNothing) {
    const std::vector<Args> cases = {
        {},
        {"bogus"},
        {"--bogus", "id"},
        {"id", "--bogus"},
        {"list", "extra"},
        {"set-id"},
        {"set-id", "255"},
        {"set-id", "-1"},
        {"set-id", "abc"},
        {"set-id", "1.5"},
        {"set-id", " 7"},
        {"set-id", "+7"},
        {"set-id", "0x7"},
        {"set-id", "256"},
        {"set-id", "99999999999999999999999"},
        {"set-id", "7", "8"},
        {"id", "--child", "1"},
        {"id", "--child", "1:255"},
        {"id", "--child", "256:1"},
        {"id", "--child", "a:b"},
        {"id", "--child", "-1:5"},
        {"--device", "index:-1", "id"},
        {"--device", "index:x", "id"},
        {"--device", "index:", "id"},
        {"--device", "bogus:1", "id"},
        {"--device", "serial:", "id"},
        {"--device", "id:255", "id"},
        {"--device", "", "id"},
        {"--device", "index:0", "--device", "index:1", "id"},
        {"--timeout", "0", "id"},
        {"--timeout", "abc", "id"},
        {"--timeout", "-5", "id"},
        {"--timeout", "3600001", "id"},
        {"scan", "--ports", ""},
        {"scan", "--ports", "1-"},
        {"scan", "--ports", "3-1"},
        {"scan", "--ports", "256"},
        {"scan", "--ports", "1,,2"},
        {"scan", "--ids", "0-255"},
        {"scan", "--child", "1:5"},
        {"aux", "--set", "256"},
        {"aux", "--set", "0x100"},
        {"aux", "--set", "-1"},
        {"aux", "--set", ""},
        {"settings", "--set", "time=abc"},
        {"settings", "--set", "time=-1"},
        {"settings", "--set", "time=nan"},
        {"settings", "--set", "time=1e3"},
        {"settings", "--set", "time=4294967"},
        {"settings", "--set", "time="},
        {"settings", "--set", "time=."},
        {"settings", "--set", "time=1.2.3"},
        {"settings", "--set", "bytes=00"},
        {"settings", "--set", "bytes=zz11223344556677"},
        {"settings", "--set", "bytes=00:11:22:33:44:55:66"},
        {"settings", "--set", "color=red"},
        {"settings", "--set", "time=1,time=2"},
        {"settings", "--set", "time"},
    };
    for (const Args& args : cases) {
        bus().ClearLog();
        const Result run = Command(args);
        std::string shown;
        for (const std::string& arg : args) shown += " [" + arg + "]";
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_TRUE(Contains(run.err, "morlix: ")) << shown << ": " << run.err;
        EXPECT_TRUE(bus().Log().empty()) << shown;
    }
    EXPECT_EQ(bridge->module.id, 1);
}

// The usage errors that once named another problem than the real one.
TEST_F(OneBridge, UsageErrorsNameTheRealProblem) {
    const struct {
        Args args;
        const char* message;
    } cases[] = {
        {{"settings", "--set", "--device", "index:0"},
         "morlix: --set needs a value, not the option --device\n"},
        {{"reset", "--set", "1"}, "morlix: reset takes no --set; aux and settings do\n"},
        {{"id", "--child", "1:5", "--child", "1:7"},
         "morlix: --child is given twice; give it once\n"},
        {{"--bogus"}, "morlix: unknown option '--bogus'\n"},
        {{"list", "--bogus"}, "morlix: unknown option '--bogus'\n"},
    };
    for (const auto& c : cases) {
        bus().ClearLog();
        const Result run = Command(c.args);
        EXPECT_EQ(run.status, 2) << c.args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.message) << run.err;
        EXPECT_TRUE(bus().Log().empty());
    }
    // After "--" the subcommand is an operand like any other.
    const Result list = Command({"--json", "--", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Parsed(list)["bridges"].size(), 1u);
}

// The short options and help SUBCOMMAND, as users of such tools type them.
TEST_F(OneBridge, ShortOptionsAndHelpSubcommand) {
    EXPECT_EQ(Command({"-V"}).out, Command({"--version"}).out);
    EXPECT_EQ(Command({"help", "scan"}).out, Command({"scan", "--help"}).out);
    EXPECT_EQ(Command({"help"}).out, Command({"--help"}).out);
    const Result json = Command({"id", "-j"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(Parsed(json)["id"], 1);
}

// --verbose shows each exchange on standard error, bytes in hex, and
// changes nothing on standard output.
TEST_F(OneBridge, VerboseShowsEveryExchangeInHex) {
    const Result quiet = Command({"id", "--child", "2:7"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    bus().ClearLog();
    const Result run = Command({"-v", "id", "--child", "2:7"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, quiet.out);
    std::istringstream lines(run.err);
    std::string line;
    std::vector<std::string> writes;
    int reads = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("morlix: ", 0), 0u) << line;
        EXPECT_TRUE(Contains(line, " ms #1 ")) << line;
        if (Contains(line, "#1 write ")) {
            writes.push_back(line.substr(line.find(": ", 8) + 2));
        }
        reads += Contains(line, "#1 read ");
    }
    // Every write the bus saw is shown, with its bytes, and the replies.
    const std::vector<std::string> logged = bus().LogOf("FT_Write(");
    ASSERT_EQ(writes.size(), logged.size()) << run.err;
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_TRUE(Contains(logged[i], "," + writes[i] + ")")) << logged[i] << " vs " << writes[i];
    }
    EXPECT_GT(reads, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, " 02 07 03 00\n")) << run.err;  // the child's sub-reply
    // Nothing is observed once the run is over.
    EXPECT_EQ(Command({"id"}).err, "");
}

TEST_F(OneBridge, HelpAtEveryLevelAndVersion) {
    for (const Args& args : std::vector<Args>{{"--help"},
                                              {"list", "--help"},
                                              {"id", "--help"},
                                              {"set-id", "--help"},
                                              {"scan", "--help"},
                                              {"aux", "--help"},
                                              {"settings", "-h"},
                                              {"reset", "--help"}}) {
        bus().ClearLog();
        const Result run = Command(args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_TRUE(Contains(run.out, "Usage: morlix")) << run.out;
        EXPECT_TRUE(Contains(run.out, "Exit status")) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(bus().Log().empty());
    }
    EXPECT_TRUE(Contains(Command({"scan", "--help"}).out, "--ports"));
    const Result version = Command({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("morlix ", 0), 0u) << version.out;
    EXPECT_EQ(Command({"id", "--version"}).status, 0);
}

// Messages name the command as it is typed, whatever path started it.
TEST(Command, NamesItselfWithoutItsPath) {
    struct Case {
        std::string argv0;
        const char* name;
    };
    std::vector<Case> cases = {{"/usr/local/bin/morlix-emulated", "morlix-emulated "},
                               {"morlix", "morlix "}};
#ifdef _WIN32
    cases.push_back({"C:\\Program Files\\Morlix\\morlix.exe", "morlix "});
    cases.push_back({"Z:/build/programs/morlix/morlix-emulated.EXE", "morlix-emulated "});
    cases.push_back({".exe", ".exe "});
#endif
    for (Case& c : cases) {
        std::string version = "--version";
        char* argv[] = {&c.argv0[0], &version[0], nullptr};
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(RunCommand(2, argv, out, err), 0) << c.argv0;
        EXPECT_EQ(out.str().rfind(c.name, 0), 0u) << c.argv0 << ": " << out.str();
    }
}

}  // namespace
}  // namespace morlix::cli::test
