// This machine's hardware address, as the OS reports its links.
#pragma once

// Six octets of this machine's hardware address, first octet first; valid for
// the life of the process. Among the non-loopback interfaces that have a
// non-zero 6-byte hardware address, as seen at the first call in this process
// (in its network namespace), it takes the one backed by a hardware device (a
// network card rather than a virtual link such as a bridge, tunnel or veth),
// then among equals one that is administratively up, then the lowest
// interface index. Six zero octets when there is none.
const unsigned char* sysGetMAC();
