/* Built as C99 against the installed linkmond.h and liblinkmond.so: prints
 * what the running service published, one "key value" a line. */
#include <linkmond.h>
#include <stdio.h>

int main(void) {
    struct in_addr ip = netGetLocalIP_ipv4();
    const unsigned char* b = (const unsigned char*)&ip;
    printf("running %d\n", netServiceRuning() != 0);
    printf("cable %d\n", netIsCableConnected() ? 1 : 0);
    printf("ip %u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
    printf("wanSta %d\n", netGetWanSta_ipv4());
    printf("service %s\n", getServiceName());
    return 0;
}
