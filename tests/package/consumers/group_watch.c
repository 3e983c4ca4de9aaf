/* Built against the installed linkmond-client.h and liblinkmond-client.so:
 * joins a group of a runtime directory, says "joined", then prints each
 * message as "<hex number> <first> <second>" until it has printed COUNT of
 * them or 60 s pass.
 *
 *   group_watch RUNTIME_DIR GROUP COUNT */
#define _POSIX_C_SOURCE 200809L
#include <linkmond-client.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    char error[256];
    linkmond_client* client;
    int wanted, printed = 0;
    time_t deadline;
    if (argc != 4) {
        fprintf(stderr, "usage: group_watch RUNTIME_DIR GROUP COUNT\n");
        return 2;
    }
    wanted = atoi(argv[3]);
    client = linkmond_client_join(argv[2], argv[1], error, sizeof error);
    if (client == NULL) {
        fprintf(stderr, "group_watch: %s\n", error);
        return 1;
    }
    printf("joined\n");
    fflush(stdout);
    deadline = time(NULL) + 60;
    while (printed < wanted && time(NULL) < deadline) {
        struct pollfd p;
        linkmond_message m;
        p.fd = linkmond_client_fd(client);
        p.events = POLLIN;
        p.revents = 0;
        poll(&p, 1, 200);
        while (printed < wanted && linkmond_client_next(client, &m) == 1) {
            printf("0x%x %u %d\n", (unsigned)m.message, (unsigned)m.wParam, (int)m.lParam);
            fflush(stdout);
            ++printed;
        }
    }
    linkmond_client_leave(client);
    return printed == wanted ? 0 : 1;
}
