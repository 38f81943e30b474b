// What the state store's Windows files share: UTF-8 paths in UTF-16 for the
// wide calls, and the system's texts for its errors. Private to the store.
#ifndef MORLIX_EMULATOR_STATE_STATE_WINDOWS_H
#define MORLIX_EMULATOR_STATE_STATE_WINDOWS_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace morlix::emu::state {

/// `length` UTF-16 units of `text` in UTF-8; empty when they are none.
std::string Narrow(const wchar_t* text, int length);
/// `text` in UTF-16; false when it is not UTF-8, with GetLastError() saying so.
bool Widen(const std::string& text, std::wstring& wide);
/// The system's text for `error`, without its full stop.
std::string ErrorText(DWORD error);
std::string LastErrorText();

}  // namespace morlix::emu::state

#endif  // MORLIX_EMULATOR_STATE_STATE_WINDOWS_H
