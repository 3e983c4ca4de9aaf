// runSelfWithFilter on Windows: CreateProcess of this test program.
#include <windows.h>

#include <string>

#include "tests/fakes/fresh_process.h"

namespace linkmond_test {

int runSelfWithFilter(const std::string& filter, const std::string& resultFile, const std::string& outputFile,
                      std::string* why) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        *why = "GetModuleFileName failed";
        return -1;
    }
    // Brief: only a failure of the case shows, with its messages.
    std::string commandLine = std::string("\"") + self + "\" --gtest_filter=" + filter + " --gtest_brief=1";
    // The child inherits the variable; this process's own cases never look
    // at it while a child runs (runCaseInFreshProcess waits for it).
    SetEnvironmentVariableA(kFreshResultVariable, resultFile.c_str());
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        *why = "cannot create " + outputFile;
        SetEnvironmentVariableA(kFreshResultVariable, nullptr);
        return -1;
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = output;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessA(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const DWORD error = GetLastError();
    CloseHandle(output);
    SetEnvironmentVariableA(kFreshResultVariable, nullptr);
    if (!started) {
        *why = std::string("CreateProcess failed with error ") + std::to_string(error);
        return -1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

}  // namespace linkmond_test
