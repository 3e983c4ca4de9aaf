// Per-test directories and environment.
#pragma once

#include <string>

namespace linkmond_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "linkmond-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the directory (relative name) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Sets (or, with a null value, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

// A runtime directory (created 0700 by the code under test) and a
// configuration directory of the test's own, exported through
// LINKMOND_RUNTIME_DIR and LINKMOND_CONFIG_DIR for the scope.
class IsolatedDirs {
public:
    IsolatedDirs();
    std::string runtimeDir() const { return root_.path() + "/run"; }
    std::string configDir() const { return root_.path() + "/etc"; }
    // Writes <configDir>/<name>.
    std::string writeConfig(const std::string& name, const std::string& content) const;

private:
    TempDir root_;
    ScopedEnv runtimeEnv_;
    ScopedEnv configEnv_;
};

}  // namespace linkmond_test
