/* Stands in for systemd's notification socket: binds a datagram socket at
 * PATH, prints "joined", then each datagram it receives on a line of its own
 * (newlines inside shown as spaces), until one holds STOPPING=1 or a minute
 * passes. Usage: notify_listen PATH */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (fd < 0 || strlen(argv[1]) >= sizeof addr.sun_path) return 1;
    strcpy(addr.sun_path, argv[1]);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    printf("joined\n");
    fflush(stdout);
    for (int waited = 0; waited < 600;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            ++waited;
            continue;
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        if (n <= 0) continue;
        buffer[n] = '\0';
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == '\n') buffer[i] = ' ';
        printf("%s\n", buffer);
        fflush(stdout);
        if (strstr(buffer, "STOPPING=1") != NULL) return 0;
    }
    return 1;
}
