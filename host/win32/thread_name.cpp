#include <windows.h>

#include <string>

#include "host/common/os_thread.h"

namespace platform {
void osNameCurrentThread(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run
    // time so that the library still loads where it is missing.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
    if (set == nullptr) return;
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0) return;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
    set(GetCurrentThread(), wide.c_str());
}
}  // namespace platform
