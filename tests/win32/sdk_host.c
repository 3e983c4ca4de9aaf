/* A host as a Windows developer writes it against the installed SDK tree:
 * windows.h first, then linkmond.h, linked with an import library (MinGW's
 * or MSVC's) instead of loading the DLL by hand. It starts the service, reads
 * the record back and stops it; prints what it saw. */
#include <windows.h>

#include "linkmond.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    if (strcmp(getServiceName(), "Linkmond") != 0) {
        printf("service name %s\n", getServiceName());
        return 1;
    }
    if (startService(1) == NULL) {
        printf("startService gave no handle\n");
        return 1;
    }
    int running = netServiceRuning();
    stopService();
    printf("version %s (%d.%d.%d)\nrunning %d\ncable %d\nwanSta %d\n", LINKMOND_VERSION_STRING, LINKMOND_VERSION_MAJOR,
           LINKMOND_VERSION_MINOR, LINKMOND_VERSION_PATCH, running, netIsCableConnected() ? 1 : 0, netGetWanSta_ipv4());
    return 0;
}
