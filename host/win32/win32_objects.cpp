// Names, security and owner checks of the Windows layer's kernel objects.
#include "host/win32/win32_objects.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "host/common/refusals.h"
#include "host/runtime.h"

namespace platform::win32 {

namespace {

// The caller's user SID and its token's default owner, read once.
struct Identity {
    std::vector<unsigned char> user;
    std::vector<unsigned char> defaultOwner;
    bool ok = false;
};

std::vector<unsigned char> tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buf(size);
    if (!GetTokenInformation(token, what, buf.data(), size, &size)) return {};
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    if (sid == nullptr || !IsValidSid(sid)) return {};
    const DWORD length = GetLengthSid(sid);
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

const Identity& identity() {
    static const Identity* id = [] {
        auto* out = new Identity;
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            out->user = tokenSid(token, TokenUser);
            out->defaultOwner = tokenSid(token, TokenOwner);
            CloseHandle(token);
        }
        out->ok = !out->user.empty();
        return out;
    }();
    return *id;
}

bool isHexEncodedChar(char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
}

}  // namespace

std::string objectName(const std::string& name) { return platform::runtimeObjectName(name); }

std::string encodeScope(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!isHexEncodedChar(c)) {
            out += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += hex;
    }
    return out;
}

SECURITY_ATTRIBUTES* ownerOnlyAttributes() {
    struct Built {
        SECURITY_ATTRIBUTES attributes{};
        SECURITY_DESCRIPTOR descriptor{};
        std::vector<unsigned char> acl;
        std::vector<unsigned char> sid;
    };
    static Built* built = [] {
        auto* b = new Built;  // never freed: objects are created until the process ends
        const Identity& id = identity();
        if (!id.ok) return b;
        b->sid = id.user;
        PSID sid = b->sid.data();
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        b->acl.assign(aclSize, 0);
        auto* acl = reinterpret_cast<PACL>(b->acl.data());
        if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
            !InitializeSecurityDescriptor(&b->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&b->descriptor, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorOwner(&b->descriptor, sid, FALSE)) {
            return b;
        }
        b->attributes.nLength = sizeof b->attributes;
        b->attributes.lpSecurityDescriptor = &b->descriptor;
        b->attributes.bInheritHandle = FALSE;
        return b;
    }();
    return built->attributes.nLength != 0 ? &built->attributes : nullptr;
}

bool ownedByCaller(HANDLE object, const std::string& displayName, std::string* why) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        *why = "cannot read the owner of " + displayName + ": " + errorText(rc) + "; refusing it";
        return false;
    }
    struct Freer {
        void operator()(void* p) const { LocalFree(p); }
    };
    const std::unique_ptr<void, Freer> freeDescriptor(descriptor);
    const Identity& id = identity();
    auto same = [owner](const std::vector<unsigned char>& sid) {
        return !sid.empty() && owner != nullptr && EqualSid(owner, const_cast<unsigned char*>(sid.data()));
    };
    if (same(id.user) || same(id.defaultOwner)) return true;
    std::string ownerText = "an unknown owner";
    char* text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidA(owner, &text)) {
        ownerText = text;
        LocalFree(text);
    }
    *why = displayName + " is owned by " + ownerText + ", not by this user; refusing it";
    return false;
}

void reportOnce(Refusal cause, const std::string& text) { refusals::reportOnce(cause, text); }

void* mapSharedObject(const std::string& fullName, std::size_t bytes, bool openOnly, bool* existed, Refusal* cause,
                      std::string* why, HANDLE* handle) {
    why->clear();
    HANDLE h = nullptr;
    if (openOnly) {
        // READ_CONTROL: the owner check below reads the descriptor.
        h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, fullName.c_str());
        if (h == nullptr) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND) return nullptr;
            *cause = Refusal::ObjectIo;
            *why = "cannot open " + fullName + ": " + errorText(err);
            return nullptr;
        }
        *existed = true;
    } else {
        SECURITY_ATTRIBUTES* sa = ownerOnlyAttributes();
        if (sa == nullptr) {
            *cause = Refusal::ObjectIo;
            *why = "cannot build an owner-only security descriptor for " + fullName;
            return nullptr;
        }
        const auto size64 = static_cast<unsigned long long>(bytes);
        h = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                               static_cast<DWORD>(size64 & 0xFFFFFFFFu), fullName.c_str());
        const DWORD err = GetLastError();
        if (h == nullptr) {
            *cause = Refusal::ObjectIo;
            *why = "cannot create " + fullName + ": " + errorText(err);
            return nullptr;
        }
        *existed = err == ERROR_ALREADY_EXISTS;
    }
    if (*existed && !ownedByCaller(h, fullName, why)) {
        *cause = Refusal::ForeignOwner;
        CloseHandle(h);
        return nullptr;
    }
    void* view = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    if (view == nullptr) {
        const DWORD err = GetLastError();
        // A view larger than the section: someone made the object smaller.
        *cause = *existed ? Refusal::WrongSize : Refusal::ObjectIo;
        *why = "cannot map " + fullName + (*existed ? " (smaller than expected?): " : ": ") + errorText(err) +
               "; refusing it";
        CloseHandle(h);
        return nullptr;
    }
    if (handle != nullptr) *handle = h;
    // The handle is deliberately kept: a pagefile-backed object lives while a
    // handle or view of it exists, and the view lives as long as the process.
    return view;
}

std::string errorText(DWORD code) {
    char* text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out;
    if (n != 0 && text != nullptr) {
        out.assign(text, n);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
            out.pop_back();
    }
    if (text != nullptr) LocalFree(text);
    return (out.empty() ? std::string("error") : out) + " (" + std::to_string(code) + ")";
}

}  // namespace platform::win32
