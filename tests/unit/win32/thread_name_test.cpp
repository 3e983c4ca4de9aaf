// Framework threads carry their names where Windows tools look for them
// (the thread description).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/common/os_thread.h"

namespace {

TEST(Win32ThreadNames, NameIsTheThreadDescription) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    std::wstring seen;
    std::thread t([&] {
        platform::osNameCurrentThread("lm-name-\xC3\xA9");  // UTF-8 e acute
        PWSTR text = nullptr;
        if (SUCCEEDED(get(GetCurrentThread(), &text)) && text != nullptr) {
            seen = text;
            LocalFree(text);
        }
    });
    t.join();
    EXPECT_EQ(seen, L"lm-name-\u00E9");
}

}  // namespace
