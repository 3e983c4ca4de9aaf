/* A host written in C starts and stops the service through linkmond.dll
 * three times. The service thread ends at every stop, so whatever the
 * library keeps per thread is torn down each time: a fault there crashes the
 * host (and this test then fails with the exception's code). Exits 0 when the
 * service ran after each start and no longer after each stop. */
#include <windows.h>

#include <stdio.h>

typedef void* (*StartFn)(_Bool);
typedef void (*StopFn)(void);
typedef int (*IntFn)(void);

int main(void) {
    HMODULE lib = LoadLibraryA("linkmond.dll");
    if (lib == NULL) {
        printf("LoadLibraryA(\"linkmond.dll\") failed: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    StartFn start = (StartFn)(void*)GetProcAddress(lib, "startService");
    StopFn stop = (StopFn)(void*)GetProcAddress(lib, "stopService");
    IntFn running = (IntFn)(void*)GetProcAddress(lib, "netServiceRuning");
    if (start == NULL || stop == NULL || running == NULL) {
        printf("missing exports\n");
        return 1;
    }
    for (int round = 1; round <= 3; ++round) {
        if (start(1) == NULL) {
            printf("round %d: startService gave no handle\n", round);
            return 1;
        }
        int seen = 0;
        for (int i = 0; i < 200 && !seen; ++i) {
            seen = running();
            if (!seen) Sleep(10);
        }
        if (!seen) {
            printf("round %d: the service never ran\n", round);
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
