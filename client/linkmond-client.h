/* linkmond-client: membership of a Linkmond thread group ("networkGroup",
 * "timeGroup") for a component in any process, in C.
 *
 *   linkmond_client* c = linkmond_client_join("networkGroup", NULL, err, sizeof err);
 *   struct pollfd p = {linkmond_client_fd(c), POLLIN, 0};
 *   while (poll(&p, 1, -1) > 0) {
 *       linkmond_message m;
 *       while (linkmond_client_next(c, &m) == 1) handle(m.message, m.wParam, m.lParam);
 *   }
 *   linkmond_client_leave(c);
 *
 * How it works. A group is the directory <runtime>/groups/<name>/ of a
 * runtime directory; each member is one listening AF_UNIX SOCK_SEQPACKET
 * socket in it named "m-" and 16 lower-case hex digits. It appears under a
 * temporary name (".t-" and the same digits) and is renamed into place once it
 * listens. A poster connects to each member once and sends every message as
 * one packet of 24 bytes in host byte order:
 *
 *   offset 0  u32 magic 0x504d474c     offset 12 u32 wParam (first parameter)
 *   offset 4  u16 version 1            offset 16 i32 lParam (second parameter)
 *   offset 6  u16 size 24              offset 20 u32 reserved, 0
 *   offset 8  u32 message number
 *
 * Anything else is dropped. A member that is gone is removed by the next post
 * that finds it; the last member to leave removes the group's directory.
 *
 * Who may post. The runtime directory and the group directories are trusted
 * only when they are real directories (no symlinks) owned by root or by the
 * caller and writable by no other user (a root-owned directory may be
 * writable by its group). A connection and every packet on it are accepted
 * only from the caller's own user, from root, or, in a root-owned group
 * directory that its group may write, from members of that group (for the
 * system instance: the group "linkmond"); a packet on a connection that a
 * group member opened only from that same user, since a connection can be
 * handed to anyone. Everything else is dropped unread.
 *
 * What posters may hold. Every process bounds the connections its
 * memberships accept, together, with the settings its service uses too
 * (environment variables, read at the first join; a value that is no
 * positive number keeps the default):
 *
 *   LINKMOND_MAX_CONNECTIONS           512  connections in all
 *   LINKMOND_MAX_CONNECTIONS_PER_USER   64  from one user other than the
 *                                           caller's own and root
 *   LINKMOND_RESERVED_FDS               64  descriptors below the process's
 *                                           limit that are never taken
 *
 * Beyond one, a connection is accepted and closed at once (its poster counts
 * its message as lost), and said (see linkmond_client_set_report).
 *
 * Which runtime directory: the one given, else LINKMOND_RUNTIME_DIR, else the
 * system instance's /run/linkmond (always for root; for other users where
 * root has made it), else $XDG_RUNTIME_DIR/linkmond, else
 * /tmp/linkmond-<uid>: the same choice as liblinkmond's.
 *
 * A client object is used by one thread at a time; different objects are
 * independent. No function here blocks. Link with `pkg-config --libs
 * linkmond-client` or CMake's linkmond::client.
 */
#ifndef LINKMOND_CLIENT_H
#define LINKMOND_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LINKMOND_CLIENT_API __attribute__((visibility("default")))
#else
#define LINKMOND_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct linkmond_client linkmond_client;

/* One message: its number and both parameters, exactly as posted. */
typedef struct linkmond_message {
    uint32_t message;
    uint32_t wParam;
    int32_t lParam;
} linkmond_message;

/* Joins the group `group` (1 to 64 of [A-Za-z0-9._-], not starting with
 * '.') of the runtime directory `runtime_dir` (NULL for the default above),
 * creating the group when it does not exist (in the system instance's shared
 * groups only root creates them; its service makes "networkGroup"). Returns the membership, or NULL
 * with errno set and, when `error` is not NULL, a reason in plain words in
 * error[0..error_size) (always NUL-terminated). */
LINKMOND_CLIENT_API linkmond_client* linkmond_client_join(const char* group, const char* runtime_dir, char* error,
                                                          size_t error_size);

/* A descriptor that polls readable (POLLIN) while a message may be waiting.
 * It belongs to the client: do not read from or close it. When the process
 * is out of descriptors, new posters wait and it stays quiet for a while (50
 * ms, doubling up to 2 s) rather than readable for nothing. */
LINKMOND_CLIENT_API int linkmond_client_fd(const linkmond_client* client);

/* Takes the next message: 1 when *out holds one, 0 when none is waiting now,
 * -1 with errno on a failure of the membership itself. Packets that are not
 * well formed or not from an accepted sender are dropped and never returned. */
LINKMOND_CLIENT_API int linkmond_client_next(linkmond_client* client, linkmond_message* out);

/* The user id of the sender of the message linkmond_client_next returned
 * last (as the kernel vouches for it), or UINT32_MAX before the first. */
LINKMOND_CLIENT_API uint32_t linkmond_client_sender(const linkmond_client* client);

/* What the client has to say. It writes no log: the lines below go to the
 * function set here, called on the caller's thread from inside
 * linkmond_client_next (or from this call, for a setting that was no
 * positive number), with level 3 for a warning and 4 for an error. Without
 * one (NULL, the default) they are dropped. The lines: a connection refused
 * beyond a limit (at most one line per 10 s, with the number refused since
 * the last), running out of descriptors (at most once per 10 s). */
typedef void (*linkmond_client_report_fn)(void* context, int level, const char* text);
LINKMOND_CLIENT_API void linkmond_client_set_report(linkmond_client* client, linkmond_client_report_fn report,
                                                    void* context);

/* Leaves the group and frees the client; NULL is allowed. Messages not yet
 * taken are lost. */
LINKMOND_CLIENT_API void linkmond_client_leave(linkmond_client* client);

/* The shared record and SIGBUS. liblinkmond maps the record, the file
 * "networkData" of the runtime directory, in every process that loads it. Its
 * owner (root for the system instance) can truncate that file in place; the
 * next read of the record in any process then faults with SIGBUS, which ends
 * the process unless it handles the signal. A library cannot decide that for
 * its host, so the guard is the host's choice:
 *
 * linkmond_client_guard_record installs a process-wide SIGBUS handler that,
 * for a fault in a shared mapping of a file named "networkData", maps a page
 * of zeros over the faulting page and returns: the queries then answer from
 * zeros instead of ending the process. Any other SIGBUS goes to the handler
 * that was installed before (by default the process ends, as without the
 * guard), so install your own first if you have one. Call it once, early,
 * before other threads start. Returns 0, or -1 with errno. The record's
 * service gives the file its size back at its next cycle (within 3 s). */
LINKMOND_CLIENT_API int linkmond_client_guard_record(void);

/* How many faults the guard has covered in this process: when it grows, the
 * record has read as zeros since it was last asked. */
LINKMOND_CLIENT_API unsigned long long linkmond_client_record_faults(void);

/* Maps the record's file again over each page the guard covered where the
 * file has its size back and is the same file. Returns how many pages still
 * read as zeros (0: the record reads as the file again). */
LINKMOND_CLIENT_API int linkmond_client_reattach_record(void);

#ifdef __cplusplus
}
#endif

#endif /* LINKMOND_CLIENT_H */
