// What the OS seams take from the program rather than decide themselves: the
// names of its environment variables, its configuration directory, the name
// its log goes by.
//
// The program supplies them at link time: exactly one definition of
// platformSettings(), returning constant data, in whatever it links (ours
// comes with linkmond_host). The seams read them at each use, so there is no
// order of static initialisation to get wrong, and a program that supplies
// none fails to link instead of running with names nobody chose.
#pragma once

namespace platform {

struct PlatformSettings {
    // The configuration directory: this variable when set and not empty,
    // else configDirectory on Linux, and the folder configFolder of
    // %ProgramData% on Windows.
    const char* configDirVariable;
    const char* configDirectory;
    const char* configFolder;
    // The log: the variable naming its file, and the logger's name (the
    // entry of SPDLOG_LEVEL that applies to it, and the prefix of what the
    // log says on stderr about itself).
    const char* logFileVariable;
    const char* logName;
    // The journal field that carries the module of each line.
    const char* journalModuleField;
    // Set to "1" by a host that asks for readiness notifications.
    const char* notifyVariable;
    // For tests and other namespaces: a resolver file read instead of
    // /etc/resolv.conf, and a directory of per-link resolver state read
    // instead of systemd-resolved's.
    const char* resolvConfVariable;
    const char* resolvedLinksVariable;
};

const PlatformSettings& platformSettings();

}  // namespace platform
