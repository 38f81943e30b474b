// The D2XX-shaped calls on the vendor's own library, loaded at run time; see
// d2xx_vendor.h for what passes and what is checked.
#include "morlix/platform/vendor/d2xx_vendor.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "morlix/platform/common/handle_table.h"
#include "morlix/platform/common/text_cut.h"
#include "morlix/platform/d2xx.h"
#include "vendor_api.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace vendor = morlix::platform::vendor;

// The statuses are passed on unchanged, which is sound only while ours are
// the guide's numbers.
static_assert(FT_OK == vendor::kOk && FT_INVALID_HANDLE == 1 && FT_IO_ERROR == 4 &&
                  FT_FAILED_TO_WRITE_DEVICE == 10 && FT_OTHER_ERROR == 18 &&
                  FT_DEVICE_LIST_NOT_READY == 19,
              "d2xx.h's statuses are the guide's");
static_assert(FT_LIST_NUMBER_ONLY == vendor::kListNumberOnly &&
                  FT_OPEN_BY_SERIAL_NUMBER == vendor::kOpenBySerialNumber &&
                  FT_OPEN_BY_DESCRIPTION == vendor::kOpenByDescription &&
                  FT_OPEN_BY_LOCATION == vendor::kOpenByLocation &&
                  FT_PURGE_RX == vendor::kPurgeRx && FT_PURGE_TX == vendor::kPurgeTx,
              "d2xx.h's flags are the guide's");
static_assert(FT_SERIAL_NUMBER_SIZE == vendor::kSerialNumberSize &&
                  FT_DESCRIPTION_SIZE == vendor::kDescriptionSize,
              "d2xx.h's string sizes are the guide's");

// The library's calls, found by name.
struct Api {
    vendor::ListDevicesFn listDevices = nullptr;
    vendor::OpenFn open = nullptr;
    vendor::OpenExFn openEx = nullptr;
    vendor::CloseFn close = nullptr;
    vendor::SetTimeoutsFn setTimeouts = nullptr;
    vendor::SetLatencyTimerFn setLatencyTimer = nullptr;
    vendor::GetLatencyTimerFn getLatencyTimer = nullptr;  // null where the library lacks it
    vendor::WriteFn write = nullptr;
    vendor::ReadFn read = nullptr;
    vendor::ResetPortFn resetPort = nullptr;
    vendor::PurgeFn purge = nullptr;
    vendor::CreateDeviceInfoListFn createDeviceInfoList = nullptr;
    vendor::GetDeviceInfoDetailFn getDeviceInfoDetail = nullptr;
};

// The loaded library: its calls, or why there are none; and why it may not
// be the library meant, when others could have replaced it.
struct Library {
    Api api;
    bool ready = false;
    char error[1536] = {};
    char warning[512] = {};
    char path[1536] = {};  // where it was loaded from, "" when unknown
};

void SetError(Library& library, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(library.error, sizeof library.error, format, arguments);
    va_end(arguments);
}

[[maybe_unused]] void SetWarning(Library& library, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(library.warning, sizeof library.warning, format, arguments);
    va_end(arguments);
}

#ifdef _WIN32
using Module = HMODULE;
using NameChar = wchar_t;  // Windows paths are UTF-16; the ANSI code page cannot hold them all

bool IsAbsolute(const wchar_t* path) {
    const bool drive =
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
    return drive || unc;
}

// A name with a separator or a drive is a path; a bare name is looked for.
bool IsPath(const wchar_t* name) { return std::wcspbrk(name, L"\\/:") != nullptr; }

// The library's name or path as MORLIX_D2XX_LIBRARY gives it, read as
// UTF-16 with the wide call; null when the variable is unset or empty.
// Called once, from the one load.
const wchar_t* NamedLibrary() {
    // The longest value an environment variable can have, and its NUL.
    static wchar_t value[32768];
    wchar_t variable[64] = {};
    for (std::size_t i = 0; vendor::kD2xxLibraryVariable[i] != '\0' && i + 1 < 64; ++i) {
        variable[i] = static_cast<wchar_t>(vendor::kD2xxLibraryVariable[i]);
    }
    const DWORD length = GetEnvironmentVariableW(variable, value, sizeof value / sizeof value[0]);
    return length > 0 && length < sizeof value / sizeof value[0] ? value : nullptr;
}

// `name` as UTF-8 for the messages. A UTF-16 unit takes at most 3 bytes
// of UTF-8, so a name with more units than `text` has room for in that
// count is cut, never inside a surrogate pair.
void NameText(const wchar_t* name, char* text, std::size_t size) {
    std::size_t length = std::wcslen(name);
    if (length > (size - 1) / 3) {
        length = (size - 1) / 3;
        if (name[length - 1] >= 0xD800 && name[length - 1] <= 0xDBFF) --length;
    }
    const int written = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), text,
                                            static_cast<int>(size - 1), nullptr, nullptr);
    text[written > 0 ? written : 0] = '\0';
}

// What a load failure means, and what to do, for the two that a user meets:
// no library (the driver package is not installed), and one of the other
// bitness (a 32-bit ftd2xx.dll for a 64-bit program, or the reverse). Short,
// since the master's message holds 256 bytes and the path comes before it.
const char* LoadFailureAdvice(DWORD error) {
    switch (error) {
        case ERROR_MOD_NOT_FOUND:
            return ": not found; install the vendor's D2XX driver";
        case ERROR_BAD_EXE_FORMAT:
            return sizeof(void*) == 8
                       ? ": not a 64-bit DLL; this 64-bit program needs the 64-bit ftd2xx.dll"
                       : ": not a 32-bit DLL; this 32-bit program needs the 32-bit ftd2xx.dll";
        default:
            return "";
    }
}

Module OpenLibrary(const wchar_t* name, const char* shown, Library& library) {
    // Never the current directory, where anyone who can write there could
    // plant a library of that name.
    const DWORD search = IsAbsolute(name)
                             ? (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                             : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    Module module = LoadLibraryExW(name, nullptr, search);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        SetError(library, "the D2XX library %s could not be loaded (Windows error %lu%s)", shown,
                 static_cast<unsigned long>(error), LoadFailureAdvice(error));
    }
    return module;
}

void* FindSymbol(Module module, const char* symbol) {
    const FARPROC found = GetProcAddress(module, symbol);
    void* address = nullptr;
    static_assert(sizeof found == sizeof address, "a function's address fits a pointer");
    std::memcpy(&address, &found, sizeof address);
    return address;
}

void CloseLibrary(Module module) { FreeLibrary(module); }
#else
using Module = void*;
using NameChar = char;

bool IsAbsolute(const char* path) { return path[0] == '/'; }

bool IsPath(const char* name) { return std::strchr(name, '/') != nullptr; }

// Whether `what` (a file, or the directory one is in) could be replaced by
// another user than this one or root: owned by another, or writable by
// group or others (a sticky directory keeps its files to their owners).
bool OthersCanReplace(const struct stat& what, bool directory) {
    const uid_t self = geteuid();
    if (what.st_uid != self && what.st_uid != 0) return true;
    const bool writable = (what.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return writable && !(directory && (what.st_mode & S_ISVTX) != 0);
}

// Notes in the warning when the library loaded from `path`, or its
// directory, could have been replaced by another user: whatever it runs
// runs as this user.
void CheckWhoCanReplace(const char* path, Library& library) {
    struct stat file {};
    if (stat(path, &file) != 0) return;
    if (OthersCanReplace(file, false)) {
        SetWarning(library,
                   "the D2XX library %s can be replaced by other users (owner %lu, mode %04o)",
                   path, static_cast<unsigned long>(file.st_uid),
                   static_cast<unsigned>(file.st_mode & 07777));
        return;
    }
    char directory[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return;
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof directory) return;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    struct stat folder {};
    if (stat(directory, &folder) == 0 && OthersCanReplace(folder, true)) {
        SetWarning(library,
                   "the directory %s of the D2XX library %s can be written by other users (owner "
                   "%lu, mode %04o)",
                   directory, path, static_cast<unsigned long>(folder.st_uid),
                   static_cast<unsigned>(folder.st_mode & 07777));
    }
}

// The library's name or path as MORLIX_D2XX_LIBRARY gives it; null when the
// variable is unset or empty.
const char* NamedLibrary() {
    const char* named = std::getenv(vendor::kD2xxLibraryVariable);
    return named != nullptr && named[0] != '\0' ? named : nullptr;
}

// Linux names are bytes, shown as they are.
void NameText(const char* name, char* text, std::size_t size) {
    std::snprintf(text, size, "%s", name);
}

Module OpenLibrary(const char* name, const char* shown, Library& library) {
    Module module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        SetError(library, "the D2XX library %s could not be loaded (%s)", shown,
                 why != nullptr ? why : "no reason given");
    }
    return module;
}

void* FindSymbol(Module module, const char* symbol) { return dlsym(module, symbol); }

void CloseLibrary(Module module) { dlclose(module); }
#endif

// Fills `function` with the library's `symbol`; false when it lacks it.
template <typename Function>
bool Find(Module module, const char* symbol, Function& function) {
    // Every call into the library goes through a pointer filled here.
    static_assert(vendor::IsVendorCall<Function>::value,
                  "a call into the vendor's library must have its convention (WINAPI)");
    void* address = FindSymbol(module, symbol);
    if (address == nullptr) {
        return false;
    }
    static_assert(sizeof function == sizeof address, "a function's address fits a pointer");
    std::memcpy(&function, &address, sizeof function);
    return true;
}

Library LoadLibraryOnce() {
    Library library;
    const NameChar* named = NamedLibrary();
#ifdef _WIN32
    const NameChar* name = named != nullptr ? named : vendor::kDefaultLibraryWide;
#else
    const NameChar* name = named != nullptr ? named : vendor::kDefaultLibrary;
#endif
    static char shownName[1024];
    NameText(name, shownName, sizeof shownName);
    const char* shown = shownName;
    // A relative path would be found from the current directory, where
    // anyone who can write there could plant a library of that name.
    if (IsPath(name) && !IsAbsolute(name)) {
        SetError(library,
                 "the D2XX library %s could not be loaded (a relative path is never loaded; give "
                 "an absolute one)",
                 shown);
        return library;
    }
#ifndef _WIN32
    // The loader would wait for ever on a FIFO, and read a device as a file.
    struct stat info {};
    if (IsPath(name) && stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        SetError(library, "the D2XX library %s could not be loaded (not a regular file)", shown);
        return library;
    }
#endif
    Module module = OpenLibrary(name, shown, library);
    if (module == nullptr) {
        return library;
    }
    Api& api = library.api;
    const char* missing = nullptr;
    const auto need = [&](const char* symbol, auto& function) {
        if (missing == nullptr && !Find(module, symbol, function)) {
            missing = symbol;
        }
    };
    need("FT_ListDevices", api.listDevices);
    need("FT_Open", api.open);
    need("FT_OpenEx", api.openEx);
    need("FT_Close", api.close);
    need("FT_SetTimeouts", api.setTimeouts);
    need("FT_SetLatencyTimer", api.setLatencyTimer);
    need("FT_Write", api.write);
    need("FT_Read", api.read);
    need("FT_ResetPort", api.resetPort);
    need("FT_Purge", api.purge);
    need("FT_CreateDeviceInfoList", api.createDeviceInfoList);
    need("FT_GetDeviceInfoDetail", api.getDeviceInfoDetail);
    // Only shown to the user, never needed: a library without it just
    // cannot tell.
    Find(module, "FT_GetLatencyTimer", api.getLatencyTimer);
    if (missing != nullptr) {
        SetError(library, "the D2XX library %s lacks %s", shown, missing);
        library.api = Api{};
        CloseLibrary(module);
        return library;
    }
    // The library stays loaded for the rest of the run: handles of it may be
    // open until the program ends.
    library.ready = true;
#ifdef _WIN32
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
    if (length > 0 && length < sizeof path / sizeof path[0]) {
        NameText(path, library.path, sizeof library.path);
    }
#else
    // Where the loader found it, for a bare name too.
    link_map* loaded = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &loaded) == 0 && loaded != nullptr &&
        loaded->l_name != nullptr && loaded->l_name[0] == '/') {
        std::snprintf(library.path, sizeof library.path, "%s", loaded->l_name);
        CheckWhoCanReplace(loaded->l_name, library);
    }
#endif
    return library;
}

// Loaded at the first call, once, whichever thread makes it.
const Library& Loaded() {
    static const Library library = LoadLibraryOnce();
    return library;
}

// The library's calls, or null while it is missing or incomplete.
const Api* Calls() {
    const Library& library = Loaded();
    return library.ready ? &library.api : nullptr;
}

struct Device {
    vendor::Handle handle = nullptr;  // the library's
};

morlix::platform::HandleTable<Device>& Table() {
    static morlix::platform::HandleTable<Device> table;
    return table;
}

// The library's handle behind one of ours; null for a handle we did not give
// out or have closed.
vendor::Handle VendorHandle(FT_HANDLE handle) {
    const Device* device = Table().Find(handle);
    return device != nullptr ? device->handle : nullptr;
}

// Ends an open the library has answered: a handle of ours for its handle, or
// the failure.
FT_STATUS FinishOpen(Device* slot, vendor::Status status, vendor::Handle opened,
                     FT_HANDLE* handle) {
    auto& table = Table();
    if (status != FT_OK || opened == nullptr) {
        table.Release(slot);
        // A library that says FT_OK yet gives no handle has opened nothing
        // we could close.
        return status != FT_OK ? status : static_cast<FT_STATUS>(FT_OTHER_ERROR);
    }
    *handle = table.Fill(slot, [&](Device& device) { device.handle = opened; });
    return FT_OK;
}

// Ends a field the library wrote: a text that fills it was cut by the
// library, or runs on without its NUL; either way it ends between two UTF-8
// characters, as the other backends cut.
void CutToField(char* field, std::size_t size) {
    if (::strnlen(field, size) >= size - 1) {
        field[morlix::platform::WithoutCutCharacter(field, size - 1)] = '\0';
    }
}

}  // namespace

extern "C" {

const char* PlatformBackendError(void) {
    const Library& library = Loaded();
    return library.ready ? nullptr : library.error;
}

}  // extern "C"

const char* morlix::platform::vendor::VendorLibraryWarning() {
    const Library& library = Loaded();
    return library.warning[0] != '\0' ? library.warning : nullptr;
}

const char* morlix::platform::vendor::VendorLibraryPath() {
    const Library& library = Loaded();
    return library.ready && library.path[0] != '\0' ? library.path : nullptr;
}

extern "C" {

FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    // Other flags have the library write strings into buffers whose size it
    // cannot know.
    if (flags != FT_LIST_NUMBER_ONLY) {
        return FT_NOT_SUPPORTED;
    }
    if (arg1 == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    vendor::Dword count = 0;
    const vendor::Status status = api->listDevices(&count, nullptr, vendor::kListNumberOnly);
    if (status == FT_OK) {
        const uint32_t reported = count;
        std::memcpy(arg1, &reported, sizeof reported);
    }
    return status;
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    Device* slot = Table().Reserve();
    if (slot == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    vendor::Handle opened = nullptr;
    const vendor::Status status = api->open(index, &opened);
    return FinishOpen(slot, status, opened, handle);
}

FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    const bool byText = how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION;
    if (handle == nullptr || (!byText && how != FT_OPEN_BY_LOCATION) ||
        (byText && arg == nullptr)) {
        return FT_INVALID_PARAMETER;
    }
    Device* slot = Table().Reserve();
    if (slot == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    vendor::Handle opened = nullptr;
    const vendor::Status status = api->openEx(arg, how, &opened);
    return FinishOpen(slot, status, opened, handle);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    auto& table = Table();
    vendor::Handle closing = nullptr;
    {
        // Our handle is gone whatever the library answers.
        const std::lock_guard<std::mutex> lock(table.Mutex());
        Device* device = table.FindLocked(handle);
        if (device == nullptr) {
            return FT_INVALID_HANDLE;
        }
        closing = device->handle;
        device->handle = nullptr;
        table.FreeLocked(device);
    }
    return api->close(closing);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    return api->setTimeouts(device, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (milliseconds != 0) {
        return api->setLatencyTimer(device, milliseconds);
    }
    // 0 asks for the lowest the chip takes, but the guide documents 2 to 255
    // ms (1 to 255 in some of its documents) and 0 not at all: a library
    // that holds to that range refuses 0, and the chip stays at its 16 ms,
    // which makes every exchange wait up to 16 ms. So each value in turn
    // from 0 up to the guide's lowest, the first one taken kept, whatever
    // status a refusal has (the guide names none for it).
    vendor::Status status = FT_OK;
    for (vendor::Uchar asked = 0; asked <= vendor::kLowestDocumentedLatencyMs; ++asked) {
        status = api->setLatencyTimer(device, asked);
        if (status == FT_OK) {
            break;
        }
    }
    return status;
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* milliseconds) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (milliseconds == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (api->getLatencyTimer == nullptr) {
        return FT_NOT_SUPPORTED;
    }
    vendor::Uchar timer = 0;
    const vendor::Status status = api->getLatencyTimer(device, &timer);
    if (status == FT_OK) {
        *milliseconds = timer;
    }
    return status;
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (written == nullptr || (buffer == nullptr && length != 0)) {
        return FT_INVALID_PARAMETER;
    }
    *written = 0;
    vendor::Dword sent = 0;
    const vendor::Status status = api->write(device, buffer, length, &sent);
    if (sent > length) {
        return FT_OTHER_ERROR;
    }
    *written = sent;
    if (status == FT_OK && sent != length) {
        // Our FT_Write writes the whole buffer or fails.
        return FT_FAILED_TO_WRITE_DEVICE;
    }
    return status;
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (received == nullptr || (buffer == nullptr && length != 0)) {
        return FT_INVALID_PARAMETER;
    }
    *received = 0;
    vendor::Dword got = 0;
    const vendor::Status status = api->read(device, buffer, length, &got);
    if (got > length) {
        // More than the buffer holds: nothing in it can be trusted.
        return FT_OTHER_ERROR;
    }
    *received = got;
    return status;
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    return api->resetPort(device);
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    vendor::Handle device = VendorHandle(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) {
        return FT_INVALID_PARAMETER;
    }
    return api->purge(device, mask);
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    if (count == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    vendor::Dword listed = 0;
    const vendor::Status status = api->createDeviceInfoList(&listed);
    if (status == FT_OK) {
        *count = listed;
    }
    return status;
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    const Api* api = Calls();
    if (api == nullptr) {
        return vendor::kVendorUnavailable;
    }
    // The library may write every item; ours may be skipped with null.
    vendor::Dword gotFlags = 0;
    vendor::Dword gotType = 0;
    vendor::Dword gotId = 0;
    vendor::Dword gotLocation = 0;
    char gotSerial[vendor::kSerialNumberSize] = {};
    char gotDescription[vendor::kDescriptionSize] = {};
    vendor::Handle gotHandle = nullptr;
    const vendor::Status status = api->getDeviceInfoDetail(
        index, &gotFlags, &gotType, &gotId, &gotLocation, gotSerial, gotDescription, &gotHandle);
    if (status != FT_OK) {
        return status;
    }
    CutToField(gotSerial, sizeof gotSerial);
    CutToField(gotDescription, sizeof gotDescription);
    // A handle of the library's is never handed out: ours for it when this
    // program holds it open through us, else none.
    FT_HANDLE ours = nullptr;
    if (gotHandle != nullptr) {
        auto& table = Table();
        const std::lock_guard<std::mutex> lock(table.Mutex());
        table.ForEachOpenLocked([&](const Device& device, FT_HANDLE mine) {
            if (device.handle == gotHandle) {
                ours = mine;
            }
        });
    }
    if (flags != nullptr) *flags = gotFlags;
    if (type != nullptr) *type = gotType;
    if (id != nullptr) *id = gotId;
    if (locationId != nullptr) *locationId = gotLocation;
    if (serialNumber != nullptr) std::memcpy(serialNumber, gotSerial, std::strlen(gotSerial) + 1);
    if (description != nullptr) {
        std::memcpy(description, gotDescription, std::strlen(gotDescription) + 1);
    }
    if (handle != nullptr) *handle = ours;
    return FT_OK;
}

}  // extern "C"
