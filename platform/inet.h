// Berkeley socket address vocabulary: in_addr, in6_addr, sockaddr, sockaddr_in,
// AF_INET and AF_UNSPEC.
//
// These are the one set of system types that the module's own headers name.
// The exported queries return in_addr/in6_addr by value, and the adapter table
// hands out sockaddr chains, so the types must be the very ones a host program
// already has from its system headers. Both Winsock and POSIX declare them with
// the same names and fields, so code written against them is OS-neutral.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif
