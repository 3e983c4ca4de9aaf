// What the Windows layer's cross-process objects share: their names in the
// session namespace, owner-only security, the owner check on objects that
// exist already, and one report per kind of refusal.
//
// The runtime scope (platform::runtimeDirectory()) is a prefix of kernel
// object names: the program's object prefix (host/settings.h) by default,
// "<prefix>-<scope>" when the scope's variable is set, the variable's text
// percent-encoded so that two different values never share an object. Every object of the module is named
// "<prefix>.<name>".
#pragma once

#include <windows.h>

#include <string>

namespace platform::win32 {

// The full kernel name of the object called name in the current scope.
std::string objectName(const std::string& name);
// The scope's part of the prefix for a value of the scope's variable: letters,
// digits, '_' and '-' as they are, every other byte as %XX.
std::string encodeScope(const std::string& text);

// Security attributes whose descriptor gives the calling user, its owner, all
// access and nobody else any. Built once per process.
SECURITY_ATTRIBUTES* ownerOnlyAttributes();

// True when the object's owner is the calling user (or the default owner of
// the caller's token, which an elevated administrator's objects carry);
// otherwise false with the reason in *why.
bool ownedByCaller(HANDLE object, const std::string& displayName, std::string* why);

// Why an object was refused. One report per cause and process.
enum class Refusal { BadScope, ForeignOwner, WrongSize, ObjectIo, LockObject, Count };
void reportOnce(Refusal cause, const std::string& text);

// A shared, pagefile-backed mapping of at least bytes, created zero-filled
// with owner-only security when absent. The handle stays open for the life of
// the process, so the view stays valid. *existed tells whether it was there
// already. Null with the reason (and cause) when it cannot be had or is
// refused; with openOnly, an absent object gives null with an empty reason.
// *handle receives the mapping's handle, for a caller that refuses the
// object after looking inside (it then unmaps the view and closes it).
void* mapSharedObject(const std::string& fullName, std::size_t bytes, bool openOnly, bool* existed, Refusal* cause,
                      std::string* why, HANDLE* handle = nullptr);

// The system's text for a Win32 error code.
std::string errorText(DWORD code);

}  // namespace platform::win32
