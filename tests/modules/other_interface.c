/* A module with the names of the interface under another interface's
 * version (LINKMOND_2): a host built for interface 1 must refuse it rather
 * than call functions whose contract may have changed. Never started. */
#include <stdbool.h>
#include <stddef.h>

__attribute__((visibility("default"))) void* startService(bool flag) {
    (void)flag;
    return NULL;
}
__attribute__((visibility("default"))) void stopService(void) {}
__attribute__((visibility("default"))) const char* getServiceName(void) { return "Linkmond"; }
__attribute__((visibility("default"))) int netServiceRuning(void) { return 0; }
__attribute__((visibility("default"))) void netGetAdapterList(void) {}
__attribute__((visibility("default"))) bool netIsCableConnected(void) { return false; }
__attribute__((visibility("default"))) unsigned netGetLocalIP_ipv4(void) { return 0; }
