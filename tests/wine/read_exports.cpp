// Reads the shared record through linkmond.dll's exports, as any other
// process that loads the library would, and prints one line:
//   localIpv4 A.B.C.D primaryDns A.B.C.D running N cable N
// It links only the DLL's import library, none of the module's code.
#include <cstdio>
#include <cstring>

#include "api/linkmond.h"

namespace {

void print(const char* label, const in_addr& a) {
    unsigned char b[4];
    std::memcpy(b, &a, sizeof b);
    std::printf("%s %u.%u.%u.%u ", label, b[0], b[1], b[2], b[3]);
}

}  // namespace

int main() {
    print("localIpv4", netGetLocalIP_ipv4());
    print("primaryDns", netGetWanPrimaryDNS_ipv4());
    std::printf("running %d cable %d\n", netServiceRuning(), netIsCableConnected() ? 1 : 0);
    return 0;
}
