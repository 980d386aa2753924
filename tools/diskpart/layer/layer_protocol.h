/* The messages between diskpart and the journal layer it preloads into the file-system tools it runs
 * (journal_layer.c): one request and one reply at a time over an AF_UNIX SOCK_SEQPACKET socket
 * pair, native byte order (both ends run on the same machine). C, for the layer, and C++, for
 * diskpart. */
#ifndef DRUMLIN_LAYER_PROTOCOL_H
#define DRUMLIN_LAYER_PROTOCOL_H

#include <stdint.h>

/* The layer's end of the socket, and the descriptor the layer itself was loaded from. */
#define DRUMLIN_LAYER_SOCKET_VARIABLE "DRUMLIN_JOURNAL_SOCKET"
#define DRUMLIN_LAYER_LIBRARY_VARIABLE "DRUMLIN_JOURNAL_LIBRARY_FD"

enum {
    /* Sent once, before the tool's main: the device does not exist for the tool until diskpart
     * answers. */
    DRUMLIN_LAYER_HELLO = 1,
    /* [offset, offset + length) of the device is about to be written. */
    DRUMLIN_LAYER_WRITE = 2
};

struct drumlin_layer_request {
    uint32_t type;
    uint32_t pid;
    uint64_t offset;
    uint64_t length;
};

struct drumlin_layer_reply {
    /* 0: go ahead. Otherwise an errno value: the write (or, for the hello, the tool) must not go on. */
    int32_t status;
    uint32_t reserved;
    /* Hello: the device's number (st_rdev) and size in bytes. */
    uint64_t device;
    uint64_t size;
    /* Write: [from, to) of the device is protected now, the asked range and more; a later write
     * inside it needs no request. */
    uint64_t from;
    uint64_t to;
};

#endif
