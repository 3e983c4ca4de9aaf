/*
 * Gives a test its own directory and environment for as long as the objects live. IsolatedDirs
 * joins the two: a TempDir is made first, then two ScopedEnv objects export paths below it, so
 * code that reads the variables works inside that directory. Destruction runs the other way: the
 * variables get their former values back, then the tree is deleted. Environment variables belong
 * to the whole process, so scopes must end in the reverse order of their start.
 */
#include "tests/fakes/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "service/reports.h"

namespace linkmond_test {

namespace {
// The tests link the module statically: its reports are logged as in the
// library, which installs the sink when it is loaded.
[[maybe_unused]] const bool kReportsLogged = (service::logReports(), true);

#if defined(_WIN32)
void setEnv(const char* name, const char* value) { _putenv_s(name, value); }
// An empty value removes the variable on Windows.
void unsetEnv(const char* name) { _putenv_s(name, ""); }
#else
void setEnv(const char* name, const char* value) { setenv(name, value, 1); }
void unsetEnv(const char* name) { unsetenv(name); }
#endif
}  // namespace

#if defined(_WIN32)
TempDir::TempDir(const std::string& prefix) {
    // No mkdtemp: try fresh random names until one is created by us.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        // Eight hex digits and the terminator need 9 of the 16 bytes: 0x2a gives "0000002a".
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        const std::filesystem::path candidate = base / (prefix + "-" + suffix);
        std::error_code ec;
        // create_directory returns false for a directory that already exists, so one left by
        // another run is never adopted; that or an error leads to the next name.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory in " + base.string());
}
#else
TempDir::TempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp requires the six X at the very end.
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = buf.data();
}
#endif

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The name may hold subdirectories, as "etc/x" from writeConfig does.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        // Copied before the change below, which may invalidate the pointer from getenv.
        oldValue_ = old;
    }
    if (value != nullptr) {
        setEnv(name, value);
    } else {
        unsetEnv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (hadValue_) {
        setEnv(name_.c_str(), oldValue_.c_str());
    } else {
        unsetEnv(name_.c_str());
    }
}

IsolatedDirs::IsolatedDirs()
    : root_("linkmond-dirs"),
      runtimeEnv_("LINKMOND_RUNTIME_DIR", (root_.path() + "/run").c_str()),
      configEnv_("LINKMOND_CONFIG_DIR", (root_.path() + "/etc").c_str()) {
    std::filesystem::create_directories(configDir());
}

std::string IsolatedDirs::writeConfig(const std::string& name, const std::string& content) const {
    return root_.write("etc/" + name, content);
}

}  // namespace linkmond_test
