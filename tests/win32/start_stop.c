/* A host written in C starts and stops the service through linkmond.dll
 * three times. The service thread ends at every stop, so whatever the
 * library keeps per thread is torn down each time: a fault there crashes the
 * host (and this test then fails with the exception's code). Exits 0 when the
 * service runs as soon as startService(true) returns, the MAC text then comes
 * from the record, a second start hands back the same handle, and the
 * service no longer runs after each stop. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

typedef void* (*StartFn)(_Bool);
typedef void (*StopFn)(void);
typedef int (*IntFn)(void);
typedef const char* (*MacFn)(char);

int main(void) {
    HMODULE lib = LoadLibraryA("linkmond.dll");
    if (lib == NULL) {
        printf("LoadLibraryA(\"linkmond.dll\") failed: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    StartFn start = (StartFn)(void*)GetProcAddress(lib, "startService");
    StopFn stop = (StopFn)(void*)GetProcAddress(lib, "stopService");
    IntFn running = (IntFn)(void*)GetProcAddress(lib, "netServiceRuning");
    MacFn mac = (MacFn)(void*)GetProcAddress(lib, "netGetMACText");
    if (start == NULL || stop == NULL || running == NULL || mac == NULL) {
        printf("missing exports\n");
        return 1;
    }
    for (int round = 1; round <= 3; ++round) {
        void* handle = start(1);
        if (handle == NULL) {
            printf("round %d: startService gave no handle\n", round);
            return 1;
        }
        /* With true, startService returns once the start is over: the
         * record already holds the service's task. */
        if (!running()) {
            printf("round %d: startService(true) returned before the service ran\n", round);
            return 1;
        }
        /* While the service runs the MAC text is the record's octets,
         * which no one writes in this fresh scope. */
        if (strcmp(mac(0), "000000000000") != 0) {
            printf("round %d: netGetMACText(0) while the service runs: %s\n", round, mac(0));
            return 1;
        }
        if (start(0) != handle) {
            printf("round %d: a second startService gave another handle\n", round);
            return 1;
        }
        stop();
        if (running() != 0) {
            printf("round %d: the service still counts as running after stopService\n", round);
            return 1;
        }
    }
    printf("3 rounds of start and stop\n");
    return 0;
}
