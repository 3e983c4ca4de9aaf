// ranInFreshProcess on both systems: counting the cases of this process, and
// in a child the outcome of each of its cases, written to a file the parent
// reads (a child's exit status alone cannot tell a pass from a run of none).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "tests/fakes/fresh_process.h"

#if defined(_WIN32)
#include <process.h>
#define LM_GETPID _getpid
#else
#include <unistd.h>
#define LM_GETPID getpid
#endif

namespace linkmond_test {
namespace {

// Counts the cases started in this process and, in a child, appends each
// case's outcome to the parent's result file. Registered before main runs,
// so it sees every case; gtest owns it once appended.
class CaseListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { ++started; }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const char* file = std::getenv(kFreshResultVariable);
        if (file == nullptr || *file == '\0') return;
        const ::testing::TestResult* r = info.result();
        const char* outcome = r->Skipped() ? "skipped" : r->Passed() ? "passed" : "failed";
        std::ofstream(file, std::ios::app) << outcome << '\n';
    }
    int started = 0;
};

CaseListener* listener() {
    static CaseListener* c = [] {
        auto* made = new CaseListener;
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    return c;
}

// Appended at load time: a listener appended from the first case that asks
// would not have seen the cases before it.
[[maybe_unused]] const CaseListener* const kRegistered = listener();

std::string scratchFileName() {
    static std::atomic<int> next{0};
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    const std::string name =
        "linkmond-fresh-" + std::to_string(LM_GETPID()) + "-" + std::to_string(next.fetch_add(1)) + ".txt";
    return ((ec ? std::filesystem::path(".") : dir) / name).string();
}

}  // namespace

bool inFreshProcess() {
    const char* file = std::getenv(kFreshResultVariable);
    return file != nullptr && *file != '\0';
}

// The child's output, with its skip marks reworded: the test runner reads
// "[  SKIPPED ]" anywhere in a case's output as that case having skipped.
std::string takeOutput(const std::string& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::remove(file.c_str());
    std::string out = text.str();
    const std::string mark = "[  SKIPPED ]";
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at))
        out.replace(at, mark.size(), "[  skipped ]");
    return out;
}

void runCaseInFreshProcess(const std::string& filter) {
    const std::string resultFile = scratchFileName();
    const std::string outputFile = scratchFileName();
    std::remove(resultFile.c_str());
    std::fflush(nullptr);
    std::string why;
    const int status = runSelfWithFilter(filter, resultFile, outputFile, &why);
    const std::string output = takeOutput(outputFile);
    std::fputs(output.c_str(), stdout);
    std::fflush(stdout);
    std::stringstream outcomes;
    outcomes << std::ifstream(resultFile).rdbuf();
    std::remove(resultFile.c_str());
    if (status < 0) {
        ADD_FAILURE() << "cannot start a fresh process for " << filter << ": " << why;
        return;
    }
    const std::string ran = outcomes.str();
    if (status != 0 || ran.find("failed") != std::string::npos) {
        ADD_FAILURE() << filter << " failed in a process of its own (its output is above)";
    } else if (ran != "passed\n") {
        ADD_FAILURE() << filter << " ran no case in its own process (none matched, or it skipped there): "
                      << (ran.empty() ? std::string("nothing ran") : ran);
    }
}

bool ranInFreshProcess() {
    if (listener()->started <= 1) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        ADD_FAILURE() << "cannot start a fresh process for this case";
        return true;
    }
    runCaseInFreshProcess(std::string(info->test_suite_name()) + "." + info->name());
    return true;
}

}  // namespace linkmond_test
