// d2xx-vendor against stand-ins for the vendor's library: the emulated bus
// as libftd2xx.so, the same without FT_Purge, the same behind a front that
// holds to the latency timer's documented range, a library that lies about
// its counts, and one that is not there.
//
// The backend loads its library once per process, from MORLIX_D2XX_LIBRARY
// as it is at the first call. CTest runs every test in a process of its own;
// a test that finds another library loaded already (the whole binary run at
// once) is skipped rather than run against the wrong one.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "morlix/master/morlix.h"
#include "morlix/platform/d2xx.h"
#include "morlix/platform/vendor/d2xx_vendor.h"
#include "morlix/platform/vendor/vendor_api.h"
#include "tests/morlix/platform/standin/standin.h"

namespace {

// An absolute path to nothing (on Windows one without a drive is relative
// to the current drive's root, and so never loaded). How the system says
// that a library is not there: dlerror's words, or LoadLibraryEx's
// ERROR_MOD_NOT_FOUND.
#ifdef _WIN32
const char* const kMissing = "C:\\nonexistent\\morlix-test\\ftd2xx.dll";
const char* const kNotFound = "(Windows error 126: not found; install the vendor's D2XX driver)";
#else
const char* const kMissing = "/nonexistent/morlix-test/libftd2xx.so";
const char* const kNotFound = "No such file or directory";
#endif

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The library this process had the backend load, "" before the first.
std::string& LoadedLibrary() {
    static std::string loaded;
    return loaded;
}

// The address of `name` in the library at `path` if this process has it
// loaded, without loading it: the same image the backend calls.
void* LoadedSymbol(const char* path, const char* name) {
#ifdef _WIN32
    const HMODULE library = ::GetModuleHandleA(path);
    EXPECT_NE(library, nullptr) << path << " is not loaded";
    const FARPROC found = library != nullptr ? ::GetProcAddress(library, name) : nullptr;
    void* address = nullptr;
    std::memcpy(&address, &found, sizeof address);
    return address;
#else
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << path << " is not loaded";
    return library != nullptr ? dlsym(library, name) : nullptr;
#endif
}

// A call of a control function of the library at `path`, which the backend
// has loaded already.
template <typename Function>
Function Control(const char* path, const char* name) {
    void* address = LoadedSymbol(path, name);
    EXPECT_NE(address, nullptr) << name;
    Function function = nullptr;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

class VendorBackend : public ::testing::Test {
  protected:
    // Has the backend load `path` (through MORLIX_D2XX_LIBRARY) at its
    // first call, made here; false when this process has another one.
    bool Use(const char* path) { return Use(fs::u8path(path)); }
    // The same for a path of any characters: on Windows set as UTF-16, as
    // a user's environment holds it.
    bool Use(const fs::path& path) {
        std::string& loaded = LoadedLibrary();
        const std::string key = path.u8string();
        if (!loaded.empty() && loaded != key) {
            return false;
        }
#ifdef _WIN32
        const std::wstring variable(
            morlix::platform::vendor::kD2xxLibraryVariable,
            morlix::platform::vendor::kD2xxLibraryVariable +
                std::strlen(morlix::platform::vendor::kD2xxLibraryVariable));
        ::SetEnvironmentVariableW(variable.c_str(), path.wstring().c_str());
#else
        ::setenv(morlix::platform::vendor::kD2xxLibraryVariable, path.c_str(), 1);
#endif
        loaded = key;
        error_ = PlatformBackendError();
        return true;
    }
    const char* error_ = nullptr;
};

#define USE_LIBRARY(path)                                                       \
    do {                                                                        \
        if (!Use(path)) GTEST_SKIP() << "another library is loaded; run alone"; \
    } while (0)

// ---- The emulated bus as the vendor's library ----

// The bus's log, of the stand-in or of the one behind the strict front.
std::string StandinLog() {
    static const auto log =
        Control<morlix::test::StandinLogFn>(MORLIX_STANDIN, "morlix_standin_log");
    if (log == nullptr) return "";
    std::string text(log(nullptr, 0) + 1, '\0');
    log(&text[0], text.size());
    text.resize(text.size() - 1);
    return text;
}

TEST_F(VendorBackend, ListsOpensAndExchangesThroughTheLibrary) {
    USE_LIBRARY(MORLIX_STANDIN);
    ASSERT_EQ(error_, nullptr) << error_;
    // The file it came from, for morlix doctor.
    const char* from = morlix::platform::vendor::VendorLibraryPath();
    ASSERT_NE(from, nullptr);
    std::error_code ignored;
    EXPECT_TRUE(fs::equivalent(fs::u8path(from), fs::u8path(MORLIX_STANDIN), ignored)) << from;

    uint32_t count = 0;
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 2u);
    uint32_t flags = 99, type = 99, id = 0, location = 0;
    char serial[FT_SERIAL_NUMBER_SIZE] = {};
    char description[FT_DESCRIPTION_SIZE] = {};
    FT_HANDLE listed = &count;
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(1, &flags, &type, &id, &location, serial, description, &listed),
        FT_OK);
    EXPECT_STREQ(serial, "MLX00002");
    EXPECT_STREQ(description, "Morlix USB bridge");
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(type, static_cast<uint32_t>(FT_DEVICE_232R));
    EXPECT_EQ(id, 0x04036001u);
    EXPECT_EQ(location, 0x01200000u);  // the library's own, passed on
    EXPECT_EQ(listed, nullptr);
    // Ours may skip every item; the library is given buffers all the same.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_OK);

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &listed),
        FT_OK);
    EXPECT_EQ(listed, handle);  // ours for the library's
    EXPECT_EQ(flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);

    EXPECT_EQ(FT_SetTimeouts(handle, 100, 200), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 0), FT_OK);
    uint8_t timer = 0;
    EXPECT_EQ(FT_GetLatencyTimer(handle, &timer), FT_OK);
    EXPECT_EQ(timer, 1) << "the 0 the library took, as the chip takes it";
    uint8_t request = 0x05;  // GetModuleId
    uint32_t written = 0;
    ASSERT_EQ(FT_Write(handle, &request, 1, &written), FT_OK);
    EXPECT_EQ(written, 1u);
    uint8_t reply[4] = {};
    uint32_t received = 0;
    ASSERT_EQ(FT_Read(handle, reply, 2, &received), FT_OK);
    ASSERT_EQ(received, 2u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 'd');
    EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(FT_ResetPort(handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);

    const std::string log = StandinLog();
    for (const char* line :
         {"FT_Open(0)\n", "FT_SetTimeouts(0,100,200)\n", "FT_SetLatencyTimer(0,0)\n",
          "FT_GetLatencyTimer(0)=>1\n", "FT_Write(0,05)\n", "FT_Read(0,2)=>2\n", "FT_Purge(0,3)\n",
          "FT_ResetPort(0)\n", "FT_Close(0)\n"}) {
        EXPECT_TRUE(Contains(log, line)) << line << " not in\n" << log;
    }
    // Taken at once: the library was asked no other value.
    EXPECT_EQ(log.find("FT_SetLatencyTimer("), log.rfind("FT_SetLatencyTimer(")) << log;
}

TEST_F(VendorBackend, RefusesWhatItNeverHandsToTheLibrary) {
    USE_LIBRARY(MORLIX_STANDIN);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    const std::string before = StandinLog();

    uint8_t byte = 0x05;
    uint32_t count = 0;
    int unknown = 0;
    for (FT_HANDLE refused : {handle, static_cast<FT_HANDLE>(&unknown), FT_HANDLE{}}) {
        EXPECT_EQ(FT_Write(refused, &byte, 1, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(refused, &byte, 1, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(refused, 1, 1), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetLatencyTimer(refused, 2), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetLatencyTimer(refused, &byte), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_ResetPort(refused), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(refused, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(refused), FT_INVALID_HANDLE);
    }
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    const std::string opened = StandinLog();
    EXPECT_EQ(FT_Purge(handle, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Purge(handle, 4), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Read(handle, &byte, 1, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(handle, nullptr, 1, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetLatencyTimer(handle, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ListDevices(&count, nullptr, 0x40000000u), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("MLX00001"), 8, &handle), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    // Between the open and the close the library heard nothing.
    EXPECT_EQ(StandinLog(), opened + "FT_Close(1)\n");
    EXPECT_EQ(opened, before + "FT_Open(1)\n");
}

TEST_F(VendorBackend, TheMasterOpensByIdSerialAndLocation) {
    USE_LIBRARY(MORLIX_STANDIN);
    Morlix master;
    ASSERT_EQ(master.Open(2), 1) << master.errorText;
    EXPECT_EQ(master.id, 2);
    ControlModule child;
    ASSERT_EQ(child.Open(&master, 1, 3), 1) << child.errorText;
    EXPECT_EQ(child.GetModuleId(), 1) << child.errorText;
    EXPECT_EQ(child.id, 3);

    ASSERT_EQ(master.OpenBySerial("MLX00001"), 1) << master.errorText;
    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 1);
    ASSERT_EQ(master.OpenByLocation(0x01200000u), 1) << master.errorText;
    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 2);
    EXPECT_EQ(master.OpenBySerial("MLX00009"), 0);
    EXPECT_STREQ(master.errorText, "No FT device with serial number MLX00009 found\r\n");
    master.Close();
}

// A library whose call fails: the master reports its status as it would
// from any backend, the texts unchanged.
TEST_F(VendorBackend, FailingCallsShowInTheMastersMessages) {
    USE_LIBRARY(MORLIX_STANDIN);
    const auto fail =
        Control<morlix::test::StandinFailCallFn>(MORLIX_STANDIN, "morlix_standin_fail_call");
    ASSERT_NE(fail, nullptr);
    struct Case {
        const char* function;
        FT_STATUS status;
        const char* message;
    };
    const Case cases[] = {
        {"FT_Read", FT_IO_ERROR, "Fail in FT_Read 4\r\n"},
        {"FT_Write", FT_FAILED_TO_WRITE_DEVICE, "Fail in FT_Write 10\r\n"},
        {"FT_ResetPort", FT_IO_ERROR, "FT_ResetPort failed\n"},
        {"FT_ListDevices", FT_IO_ERROR, "No FT device found\r\n"},
        {"FT_Open", FT_DEVICE_NOT_OPENED, "Target ID device not found\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        Morlix master;
        const bool opening = std::strcmp(c.function, "FT_ListDevices") == 0 ||
                             std::strcmp(c.function, "FT_Open") == 0;
        if (opening) {
            fail(c.function, c.status, -1);
            EXPECT_EQ(master.Open(CM_MASTER_ID), 0);
        } else {
            ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
            fail(c.function, c.status, 1);
            const int done = std::strcmp(c.function, "FT_ResetPort") == 0 ? master.Reset()
                                                                          : master.GetModuleId();
            EXPECT_EQ(done, 0);
        }
        EXPECT_STREQ(master.errorText, c.message);
        fail(c.function, FT_OK, 0);
    }
}

// ---- A library that holds to the latency timer's documented range ----

void LowestLatency(unsigned char milliseconds) {
    static const auto lowest = Control<morlix::test::StrictLowestLatencyFn>(
        MORLIX_STANDIN_STRICT, "morlix_strict_lowest_latency");
    ASSERT_NE(lowest, nullptr);
    lowest(milliseconds);
}

// The lines of `log` that start with `prefix`, joined.
std::string LinesOf(const std::string& log, const std::string& prefix) {
    std::string lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) lines += line + "\n";
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
}

// 0 asks for the lowest the chip takes: the library is asked 0, 1, then 2,
// and the chip ends at the first it took; a library that takes none of them
// leaves it at 16. Any other value is asked as it is.
TEST_F(VendorBackend, TheLatencyTimerEndsAtTheLowestValueTheLibraryTakes) {
    USE_LIBRARY(MORLIX_STANDIN_STRICT);
    ASSERT_EQ(error_, nullptr) << error_;
    const struct {
        unsigned char lowest;  // the library refuses less
        FT_STATUS status;
        uint8_t timer;
        const char* reached;  // what the chip behind heard
    } cases[] = {
        {0, FT_OK, 1, "FT_SetLatencyTimer(0,0)\n"},  // the emulated chip takes 0 as 1
        {1, FT_OK, 1, "FT_SetLatencyTimer(0,1)\n"},
        {2, FT_OK, 2, "FT_SetLatencyTimer(0,2)\n"},
        {3, FT_INVALID_PARAMETER, 16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lowest));
        LowestLatency(c.lowest);
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(FT_Open(0, &handle), FT_OK);
        const std::size_t before = StandinLog().size();
        EXPECT_EQ(FT_SetLatencyTimer(handle, 0), c.status);
        EXPECT_EQ(LinesOf(StandinLog().substr(before), "FT_SetLatencyTimer"), c.reached);
        uint8_t timer = 0;
        EXPECT_EQ(FT_GetLatencyTimer(handle, &timer), FT_OK);
        EXPECT_EQ(timer, c.timer);
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
    LowestLatency(2);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 1), FT_INVALID_PARAMETER) << "1 is not 0: asked as it is";
    EXPECT_EQ(FT_SetLatencyTimer(handle, 40), FT_OK);
    uint8_t timer = 0;
    EXPECT_EQ(FT_GetLatencyTimer(handle, &timer), FT_OK);
    EXPECT_EQ(timer, 40);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// What the timer is for: on such a library the master's exchange waits for
// a 2 ms timer, not the chip's default 16 ms, on the bus's modeled line.
TEST_F(VendorBackend, OnAStrictLibraryTheMastersExchangeWaitsForTheLowestTimer) {
    USE_LIBRARY(MORLIX_STANDIN_STRICT);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    // The front loads the stand-in behind it at its first call.
    static const auto now =
        Control<morlix::test::StandinNowMsFn>(MORLIX_STANDIN, "morlix_standin_now_ms");
    ASSERT_NE(now, nullptr);
    uint8_t timer = 0;
    ASSERT_EQ(FT_GetLatencyTimer(master.ftHandle, &timer), FT_OK);
    EXPECT_EQ(timer, 2);
    for (int round = 0; round < 3; ++round) {
        const uint64_t start = now();
        ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_LE(now() - start, 7u) << "round " << round;
    }
    master.Close();
}

// ---- A library that is not there, or lacks a call ----

// Every call, as a program would make it, fails with kVendorUnavailable.
void ExpectEveryCallFails() {
    uint32_t count = 7;
    FT_HANDLE handle = nullptr;
    uint8_t byte = 0;
    int unknown = 0;
    const FT_HANDLE some = &unknown;
    const FT_STATUS failed = morlix::platform::vendor::kVendorUnavailable;
    EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), failed);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), failed);
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        failed);
    EXPECT_EQ(FT_Open(0, &handle), failed);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("MLX00001"), FT_OPEN_BY_SERIAL_NUMBER, &handle), failed);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(FT_SetTimeouts(some, 1, 1), failed);
    EXPECT_EQ(FT_SetLatencyTimer(some, 0), failed);
    EXPECT_EQ(FT_GetLatencyTimer(some, &byte), failed);
    EXPECT_EQ(FT_Write(some, &byte, 1, &count), failed);
    EXPECT_EQ(FT_Read(some, &byte, 1, &count), failed);
    EXPECT_EQ(FT_ResetPort(some), failed);
    EXPECT_EQ(FT_Purge(some, FT_PURGE_RX), failed);
    EXPECT_EQ(FT_Close(some), failed);
}

// Open, OpenBySerial and OpenByLocation all say why.
void ExpectTheMasterSaysWhy(const std::string& why) {
    const std::string message = "No FT device found: " + why + "\r\n";
    Morlix master;
    EXPECT_EQ(master.Open(CM_MASTER_ID), 0);
    EXPECT_EQ(master.errorText, message);
    EXPECT_EQ(master.Open(7), 0);
    EXPECT_EQ(master.errorText, message);
    EXPECT_EQ(master.OpenBySerial("MLX00001"), 0);
    EXPECT_EQ(master.errorText, message);
    EXPECT_EQ(master.OpenByLocation(0x01100000u), 0);
    EXPECT_EQ(master.errorText, message);
    EXPECT_EQ(master.ftHandle, nullptr);
    EXPECT_EQ(master.GetModuleId(), 0);
}

TEST_F(VendorBackend, AMissingLibraryFailsEveryCallAndSaysWhy) {
    USE_LIBRARY(kMissing);
    ASSERT_NE(error_, nullptr);
    const std::string why = error_;
    EXPECT_EQ(why.rfind(std::string("the D2XX library ") + kMissing + " could not be loaded (", 0),
              0u)
        << why;
    EXPECT_TRUE(Contains(why, kNotFound)) << why;
    ExpectEveryCallFails();
    ExpectTheMasterSaysWhy(why);
    EXPECT_STREQ(PlatformBackendError(), why.c_str());  // the same text every time
    EXPECT_EQ(morlix::platform::vendor::VendorLibraryPath(), nullptr);
}

// A path of letters outside any one ANSI code page (Greek and Chinese)
// loads: on Windows the variable is read, and the library loaded, as UTF-16.
TEST_F(VendorBackend, ALibraryInADirectoryOfAnyLettersLoads) {
    const fs::path directory =
        fs::temp_directory_path() /
        fs::u8path("morlix-\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1-\xe6\xb8\xac\xe8\xa9\xa6");
    const fs::path copy = directory / fs::u8path(MORLIX_STANDIN).filename();
    if (LoadedLibrary().empty()) {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
        ASSERT_TRUE(fs::create_directories(directory));
        fs::copy_file(fs::u8path(MORLIX_STANDIN), copy);
    }
    if (!Use(copy)) GTEST_SKIP() << "another library is loaded; run alone";
    ASSERT_EQ(error_, nullptr) << error_;
    // Shown in UTF-8, whatever the letters.
    const char* from = morlix::platform::vendor::VendorLibraryPath();
    ASSERT_NE(from, nullptr);
    std::error_code ignored;
    EXPECT_TRUE(fs::equivalent(fs::u8path(from), copy, ignored)) << from;
    uint32_t count = 0;
    EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 2u);
    Morlix master;
    ASSERT_EQ(master.Open(2), 1) << master.errorText;
    master.Close();
}

// A file that is no library for this program: on Windows error 193, said
// for what it most often is, a library of the other bitness.
TEST_F(VendorBackend, AFileThatIsNoLibrarySaysWhatItMeans) {
    const fs::path file = fs::temp_directory_path() / "morlix-not-a-library.dll";
    if (LoadedLibrary().empty()) {
        std::ofstream(file) << "not a library\n";
    }
    USE_LIBRARY(file.u8string().c_str());
    ASSERT_NE(error_, nullptr);
    const std::string why = error_;
    EXPECT_EQ(why.rfind("the D2XX library " + file.u8string() + " could not be loaded (", 0), 0u)
        << why;
#ifdef _WIN32
    EXPECT_TRUE(Contains(why, sizeof(void*) == 8
                                  ? "(Windows error 193: not a 64-bit DLL; this 64-bit program "
                                    "needs the 64-bit ftd2xx.dll)"
                                  : "(Windows error 193: not a 32-bit DLL; this 32-bit program "
                                    "needs the 32-bit ftd2xx.dll)"))
        << why;
#endif
    ExpectEveryCallFails();
}

TEST_F(VendorBackend, AnEmptyVariableMeansTheDefaultName) {
    USE_LIBRARY("");
    // The vendor's library is not installed on a test machine.
    if (error_ == nullptr)
        GTEST_SKIP() << morlix::platform::vendor::kDefaultLibrary << " is installed here";
    EXPECT_EQ(std::string(error_).rfind(std::string("the D2XX library ") +
                                            morlix::platform::vendor::kDefaultLibrary +
                                            " could not be loaded (",
                                        0),
              0u)
        << error_;
}

TEST_F(VendorBackend, ALibraryLackingACallIsRefusedWhole) {
    USE_LIBRARY(MORLIX_STANDIN_NO_PURGE);
    ASSERT_NE(error_, nullptr);
    EXPECT_EQ(std::string(error_),
              std::string("the D2XX library ") + MORLIX_STANDIN_NO_PURGE + " lacks FT_Purge");
    // Even the calls the library has: a backend that could open a bridge but
    // never purge it would fail later, and less clearly.
    ExpectEveryCallFails();
    ExpectTheMasterSaysWhy(error_);
}

// ---- A library that lies ----

class LyingLibrary : public VendorBackend {
  protected:
    void Answer(uint32_t readCount, uint32_t writeCount, uint32_t status = FT_OK) {
        answers_.readCount = readCount;
        answers_.writeCount = writeCount;
        answers_.status = status;
        Set();
    }
    void Set() {
        static const auto set = Control<morlix::test::LiarSetFn>(MORLIX_LIAR, "morlix_liar_set");
        ASSERT_NE(set, nullptr);
        set(&answers_);
    }
    morlix::test::LiarAnswers answers_ = {0, 0, 0, "LIAR0001", "Liar bridge", 0};
};

TEST_F(LyingLibrary, CountsBeyondTheBufferAreFailuresNeverTrusted) {
    USE_LIBRARY(MORLIX_LIAR);
    ASSERT_EQ(error_, nullptr) << error_;
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    uint8_t buffer[8] = {};
    uint32_t count = 99;
    struct Case {
        uint32_t reported;
        FT_STATUS status;
        FT_STATUS read;
        uint32_t readCount;
    };
    // length 4: what the library reports, with which status, and what our
    // FT_Read makes of it.
    const Case reads[] = {
        {4, FT_OK, FT_OK, 4},
        {3, FT_OK, FT_OK, 3},
        {5, FT_OK, FT_OTHER_ERROR, 0},
        {0xFFFFFFFFu, FT_OK, FT_OTHER_ERROR, 0},
        {2, FT_IO_ERROR, FT_IO_ERROR, 2},
        {9, FT_IO_ERROR, FT_OTHER_ERROR, 0},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.reported);
        Answer(c.reported, 0, c.status);
        count = 99;
        EXPECT_EQ(FT_Read(handle, buffer, 4, &count), c.read);
        EXPECT_EQ(count, c.readCount);
    }
    // Our FT_Write writes the whole buffer or fails.
    const Case writes[] = {
        {4, FT_OK, FT_OK, 4},
        {3, FT_OK, FT_FAILED_TO_WRITE_DEVICE, 3},
        {0, FT_OK, FT_FAILED_TO_WRITE_DEVICE, 0},
        {5, FT_OK, FT_OTHER_ERROR, 0},
        {1, FT_IO_ERROR, FT_IO_ERROR, 1},
    };
    for (const Case& c : writes) {
        SCOPED_TRACE(c.reported);
        Answer(0, c.reported, c.status);
        count = 99;
        EXPECT_EQ(FT_Write(handle, buffer, 4, &count), c.read);
        EXPECT_EQ(count, c.readCount);
    }
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(LyingLibrary, TheMasterReportsAnOverstatedReadAsAFailure) {
    USE_LIBRARY(MORLIX_LIAR);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    Answer(3, 1);  // GetModuleId asks for 2
    EXPECT_EQ(master.GetModuleId(), 0);
    EXPECT_STREQ(master.errorText, "Fail in FT_Read 18\r\n");
    Answer(2, 1);
    EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 'd');
}

// The library cut a product string inside a UTF-8 character (or wrote no
// NUL at all): what is handed on ends between two characters.
TEST_F(LyingLibrary, DeviceTextsCutInsideACharacterEndBeforeIt) {
    USE_LIBRARY(MORLIX_LIAR);
    std::memset(answers_.serialNumber, 'S', sizeof answers_.serialNumber);
    std::memset(answers_.description, 'D', sizeof answers_.description);
    // "\xe6\x97\xa5" is one character; the library's field holds two of its
    // bytes. The description ends in a whole "\xc3\xbc", then a lead byte.
    std::memcpy(answers_.serialNumber + FT_SERIAL_NUMBER_SIZE - 3, "\xe6\x97\xa5", 3);
    std::memcpy(answers_.description + FT_DESCRIPTION_SIZE - 4, "\xc3\xbc\xc3\xbc", 4);
    Set();
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    char serial[FT_SERIAL_NUMBER_SIZE];
    char description[FT_DESCRIPTION_SIZE];
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial, description, nullptr),
        FT_OK);
    EXPECT_EQ(std::string(serial), std::string(FT_SERIAL_NUMBER_SIZE - 3, 'S'));
    EXPECT_EQ(std::string(description), std::string(FT_DESCRIPTION_SIZE - 4, 'D') + "\xc3\xbc");
}

TEST_F(LyingLibrary, DeviceTextsAreEndedAndHandlesAreOurs) {
    USE_LIBRARY(MORLIX_LIAR);
    std::memset(answers_.serialNumber, 'S', sizeof answers_.serialNumber);
    std::memset(answers_.description, 'D', sizeof answers_.description);
    Set();
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    // Guards after each buffer: nothing may be written past it.
    char serial[FT_SERIAL_NUMBER_SIZE + 4];
    char description[FT_DESCRIPTION_SIZE + 4];
    std::memset(serial, 'x', sizeof serial);
    std::memset(description, 'x', sizeof description);
    FT_HANDLE listed = &count;
    uint32_t location = 0;
    ASSERT_EQ(FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, &location, serial, description,
                                     &listed),
              FT_OK);
    EXPECT_EQ(std::string(serial), std::string(FT_SERIAL_NUMBER_SIZE - 1, 'S'));
    EXPECT_EQ(std::string(description), std::string(FT_DESCRIPTION_SIZE - 1, 'D'));
    EXPECT_EQ(std::string(serial + FT_SERIAL_NUMBER_SIZE, 4), "xxxx");
    EXPECT_EQ(std::string(description + FT_DESCRIPTION_SIZE, 4), "xxxx");
    EXPECT_EQ(location, 0x2211u);  // not ours to reinterpret
    // The library names a handle that is not one of ours: none is reported.
    EXPECT_EQ(listed, nullptr);

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &listed),
        FT_OK);
    EXPECT_EQ(listed, handle);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    static const auto closes =
        Control<morlix::test::LiarClosesFn>(MORLIX_LIAR, "morlix_liar_closes");
    ASSERT_NE(closes, nullptr);
    void* closed = nullptr;
    EXPECT_EQ(closes(&closed), 1);
    // The library got its own handle back, never ours.
    EXPECT_NE(closed, nullptr);
    EXPECT_NE(closed, handle);
}

// Like some libraries, the liar has no FT_GetLatencyTimer: it is used all
// the same, and the timer cannot be told.
TEST_F(LyingLibrary, ALibraryWithoutTheTimersReadBackIsUsedAndCannotTellIt) {
    USE_LIBRARY(MORLIX_LIAR);
    ASSERT_EQ(error_, nullptr) << error_;
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 0), FT_OK);
    uint8_t timer = 99;
    EXPECT_EQ(FT_GetLatencyTimer(handle, &timer), FT_NOT_SUPPORTED);
    EXPECT_EQ(timer, 99);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(LyingLibrary, AnOpenWithoutAHandleIsAFailure) {
    USE_LIBRARY(MORLIX_LIAR);
    answers_.nullHandle = 1;
    Set();
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(0, &handle), FT_OTHER_ERROR);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("LIAR0001"), FT_OPEN_BY_SERIAL_NUMBER, &handle),
              FT_OTHER_ERROR);
    EXPECT_EQ(handle, nullptr);
    // All 16 slots are still free afterwards.
    answers_.nullHandle = 0;
    Set();
    FT_HANDLE handles[16] = {};
    for (FT_HANDLE& opened : handles) EXPECT_EQ(FT_Open(0, &opened), FT_OK);
    EXPECT_EQ(FT_Open(0, &handle), FT_INSUFFICIENT_RESOURCES);
    for (FT_HANDLE opened : handles) EXPECT_EQ(FT_Close(opened), FT_OK);
}

}  // namespace
