/* A host written in C, as a third party would write one: it loads
 * linkmond.dll by name, finds all 32 exports by their plain names and reads
 * the initial values of a fresh shared record through them. Exits 0 when
 * everything is as documented, 1 otherwise, saying what differed. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* GetProcAddress matches names exactly, case included, so odd spellings such as
   netIsIPConflictting_ipv4 and netServiceRuning have to stay as they are. The size of the lookup
   below and the number printed at the end follow from this list. */
static const char* const kExports[] = {
    "netGetLocalIP_ipv4",
    "netGetLocalIP_ipv6",
    "netGetMACText",
    "netGetNetworkErrorCode",
    "netGetVPNStatus",
    "netGetWanGateway_ipv4",
    "netGetWanGateway_ipv6",
    "netGetWanIPMode",
    "netGetWanNetmask_ipv4",
    "netGetWanNetmask_ipv6",
    "netGetWanPrimaryDNS_ipv4",
    "netGetWanPrimaryDNS_ipv6",
    "netGetWanSecondaryDNS_ipv4",
    "netGetWanSecondaryDNS_ipv6",
    "netGetWanSta_ipv4",
    "netGetWanSta_ipv6",
    "netGetWanType_ipv4",
    "netGetWanType_ipv6",
    "netIsCableConnected",
    "netIsIPConflictting_ipv4",
    "netIsIPConflictting_ipv6",
    "timeIsTrusted",
    "startService",
    "stopService",
    "getServiceName",
    "netServiceRuning",
    "netGetAdapterCount",
    "netGetAdapterList",
    "timeGetLocalTime",
    "timeSetLocalTime",
    "PostNetworkGroupMessage",
    "PostTimeGroupMessage",
};

/* GetProcAddress returns an untyped pointer, so nothing checks these types against the DLL. The
   return types matter most: a 16-byte in6_addr comes back through memory the caller provides, and
   calling such a function as if it returned an int would break the call. */
typedef struct in_addr (*AddrFn)(void);
typedef struct in6_addr (*Addr6Fn)(void);
typedef int (*IntFn)(void);
/* A _Bool fills only one byte of the return register. Declared as int, the call could pick up
   leftover bits above it and compare unequal to 1. */
typedef _Bool (*FlagFn)(void);
typedef const char* (*TextFn)(void);
typedef const char* (*MacFn)(char);

/* Checks add to this and go on, so one run reports all differing values; main turns it into the
   exit code. */
static int failures = 0;

static void expectInt(const char* what, long got, long want) {
    if (got != want) {
        printf("%s: %ld, expected %ld\n", what, got, want);
        ++failures;
    }
}

static int allZero(const void* p, size_t n) {
    const unsigned char* b = (const unsigned char*)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return 0;
    return 1;
}

int main(void) {
    /* Loaded at run time, so the program needs no import library and can say itself when the DLL
       is not found. */
    HMODULE lib = LoadLibraryA("linkmond.dll");
    if (lib == NULL) {
        printf("LoadLibraryA(\"linkmond.dll\") failed: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    FARPROC found[sizeof kExports / sizeof kExports[0]];
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
        found[i] = GetProcAddress(lib, kExports[i]);
        if (found[i] == NULL) {
            printf("no export %s\n", kExports[i]);
            ++failures;
        }
    }
    /* A missing name has to end the run here, because the calls below look their functions up
       again and do not test for null. */
    if (failures != 0) return 1;

#define FN(type, name) ((type)(void*)GetProcAddress(lib, name))
    /* The initial values of a new record. */
    expectInt("netIsCableConnected", FN(FlagFn, "netIsCableConnected")(), 1);
    /* These calls come before anything that could change the record, so they see initial values as
       long as no other process has used the same scope. */
    expectInt("netGetWanSta_ipv4", FN(IntFn, "netGetWanSta_ipv4")(), 2);
    expectInt("netGetWanType_ipv4", FN(IntFn, "netGetWanType_ipv4")(), 2);
    expectInt("netGetWanSta_ipv6", FN(IntFn, "netGetWanSta_ipv6")(), 0);
    expectInt("netGetWanType_ipv6", FN(IntFn, "netGetWanType_ipv6")(), 0);
    expectInt("netGetWanIPMode", FN(IntFn, "netGetWanIPMode")(), 0);
    expectInt("netGetNetworkErrorCode", FN(IntFn, "netGetNetworkErrorCode")(), 0);
    expectInt("netGetVPNStatus", FN(IntFn, "netGetVPNStatus")(), 0);
    expectInt("netIsIPConflictting_ipv4", FN(FlagFn, "netIsIPConflictting_ipv4")(), 0);
    expectInt("netIsIPConflictting_ipv6", FN(FlagFn, "netIsIPConflictting_ipv6")(), 0);
    expectInt("timeIsTrusted", FN(FlagFn, "timeIsTrusted")(), 0);
    expectInt("netServiceRuning", FN(IntFn, "netServiceRuning")(), 0);
    expectInt("netGetAdapterCount", FN(IntFn, "netGetAdapterCount")(), 0);
    static const char* const v4[] = {"netGetLocalIP_ipv4", "netGetWanGateway_ipv4", "netGetWanNetmask_ipv4",
                                     "netGetWanPrimaryDNS_ipv4", "netGetWanSecondaryDNS_ipv4"};
    for (size_t i = 0; i < sizeof v4 / sizeof v4[0]; ++i) {
        struct in_addr a = FN(AddrFn, v4[i])();
        expectInt(v4[i], (long)a.s_addr, 0);
    }
    static const char* const v6[] = {"netGetLocalIP_ipv6", "netGetWanGateway_ipv6", "netGetWanNetmask_ipv6",
                                     "netGetWanPrimaryDNS_ipv6", "netGetWanSecondaryDNS_ipv6"};
    for (size_t i = 0; i < sizeof v6 / sizeof v6[0]; ++i) {
        struct in6_addr a = FN(Addr6Fn, v6[i])();
        /* What is compared is the answer of allZero, so a failure prints 0 against 1 and not the
           address. */
        expectInt(v6[i], allZero(&a, sizeof a), 1);
    }
    const char* name = FN(TextFn, "getServiceName")();
    if (name == NULL || strcmp(name, "Linkmond") != 0) {
        printf("getServiceName: %s\n", name != NULL ? name : "(null)");
        ++failures;
    }
    /* Lower-case hex digits: 12 alone, or six pairs joined by the
     * separator; both of the same address. */
    const char* mac = FN(MacFn, "netGetMACText")(0);
    /* Twelve digits and the terminator. It stays empty when the first form is wrong, and then the
       joined form below cannot match either, so both are reported. */
    char digits[13] = "";
    if (mac == NULL || strlen(mac) != 12 || strspn(mac, "0123456789abcdef") != 12) {
        printf("netGetMACText(0): %s\n", mac != NULL ? mac : "(null)");
        ++failures;
    } else {
        /* The size of 13 brings the terminator along. With its own copy, the comparison does not
           depend on the first text outliving the second call. */
        memcpy(digits, mac, sizeof digits);
    }
    mac = FN(MacFn, "netGetMACText")(':');
    /* Six pairs and five separators make 17 characters. A null or wrong length skips the loop, so
       the indexing stays within the text. */
    int joined = mac != NULL && strlen(mac) == 17;
    for (int i = 0; joined && i < 6; ++i) {
        /* Pair i starts at 3 * i in the joined text and 2 * i in the plain one: for i = 1,
           characters 3 and 4 must equal digits 2 and 3, with ':' at 5. The last pair, at 15 and
           16, has no separator after it. */
        joined =
            mac[3 * i] == digits[2 * i] && mac[3 * i + 1] == digits[2 * i + 1] && (i == 5 || mac[3 * i + 2] == ':');
    }
    if (!joined) {
        printf("netGetMACText(':'): %s, alone %s\n", mac != NULL ? mac : "(null)", digits);
        ++failures;
    }
    /* A fresh scope has no groups: each post says so with -1. */
    typedef int (*PostFn)(unsigned int, unsigned int, int);
    expectInt("PostNetworkGroupMessage without a group", FN(PostFn, "PostNetworkGroupMessage")(0xB0002u, 0, 0), -1);
    expectInt("PostTimeGroupMessage without a group", FN(PostFn, "PostTimeGroupMessage")(0xB0001u, 0, 0), -1);
#undef FN
    printf("%d exports found, %s\n", (int)(sizeof kExports / sizeof kExports[0]),
           failures == 0 ? "initial values as documented" : "values differ");
    return failures == 0 ? 0 : 1;
}
