/* A VXI-11 core-channel server built on rpcgen output and libtirpc: the program's client is
 * checked against RPC code nobody here wrote. Usage: vxi11_server ADDR PORT [--register]
 * A write of "BIG?" queues a 200000-byte reply (or N bytes with --big-bytes N after the other
 * arguments) handed out in pieces of the client's request size; any other write queues
 * "ECHO " + the command. A read with nothing queued answers 15. */
#include "vxi11core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

void device_core_1(struct svc_req *rqstp, SVCXPRT *transp);

#define BIG_REPLY_MAX (16 * 1024 * 1024)
/* The size includes the closing newline: 200000 means 199999 digits and one newline. */
static size_t bigReply = 200000;
static char *pending;
/* The unread part of the reply is pendingLength - pendingOffset, and both at 0 means that nothing
   is queued. There is one queue for all links, since neither write nor read looks at the link id. */
static size_t pendingLength, pendingOffset;
static long nextLink = 1;

Create_LinkResp *create_link_1_svc(Create_LinkParms *argp, struct svc_req *rqstp)
{
    /* The result is static because the generated dispatcher encodes it after this function has
       returned. Clearing it removes what an earlier call left behind. */
    static Create_LinkResp result;
    (void)rqstp;
    memset(&result, 0, sizeof result);
    if (strcmp(argp->device, "inst0") != 0) {
        result.error = 3;
        return &result;
    }
    result.lid = nextLink++;
    result.maxRecvSize = 1024 * 1024;
    return &result;
}

Device_WriteResp *device_write_1_svc(Device_WriteParms *argp, struct svc_req *rqstp)
{
    static Device_WriteResp result;
    size_t n = argp->data.data_len;
    const char *data = argp->data.data_val;
    (void)rqstp;
    result.error = 0;
    result.size = n;
    /* The line ending does not count for the match, so "BIG?\r\n" is still BIG?, while the size
       reported above includes it. */
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r'))
        --n;
    /* A new write drops whatever was left unread of the reply before it. */
    pendingOffset = 0;
    if (n == 4 && memcmp(data, "BIG?", 4) == 0) {
        /* Byte i is the digit i % 10, so byte 1234 is '4' and a lost or repeated piece breaks the
           sequence unless its length is a multiple of ten. */
        for (size_t i = 0; i < bigReply - 1; ++i)
            pending[i] = (char)('0' + i % 10);
        pending[bigReply - 1] = '\n';
        pendingLength = bigReply;
    } else {
        /* With the cap the longest echo is 5 + 48 + 1 bytes and a terminator, 55 in all. That
           stays below the 64 given to snprintf, whose return value is therefore the true length. */
        if (n > 48)
            n = 48;
        pendingLength = (size_t)snprintf(pending, 64, "ECHO %.*s\n", (int)n, data);
    }
    return &result;
}

Device_ReadResp *device_read_1_svc(Device_ReadParms *argp, struct svc_req *rqstp)
{
    static Device_ReadResp result;
    size_t n = pendingLength - pendingOffset;
    (void)rqstp;
    memset(&result, 0, sizeof result);
    if (n == 0) {
        result.error = 15;
        return &result;
    }
    /* With 200000 bytes queued and requests of 65536, three reads are full and the fourth returns
       3392. Only that last one carries reason 4; the others carry 1. */
    if (n > argp->requestSize)
        n = argp->requestSize;
    result.data.data_val = pending + pendingOffset;
    result.data.data_len = n;
    pendingOffset += n;
    result.reason = pendingOffset == pendingLength ? 4 : 1;
    /* Resetting the counters leaves the bytes in place, which matters because the result points
       into the buffer and is sent after the return. */
    if (pendingOffset == pendingLength)
        pendingLength = pendingOffset = 0;
    return &result;
}

Device_Error *destroy_link_1_svc(Device_Link *argp, struct svc_req *rqstp)
{
    static Device_Error result;
    (void)argp;
    (void)rqstp;
    result.error = 0;
    return &result;
}

int main(int argc, char **argv)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    int reg = 0;
    int fd, i;
    SVCXPRT *t;
    if (argc < 3) {
        fprintf(stderr, "usage: vxi11_server ADDR PORT [--register] [--big-bytes N]\n");
        return 2;
    }
    for (i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--register") == 0)
            reg = 1;
        else if (strcmp(argv[i], "--big-bytes") == 0 && i + 1 < argc)
            bigReply = strtoul(argv[++i], NULL, 10);
    }
    /* Two bytes are the least that hold a digit and the newline. Text that is not a number parses
       as 0 and is refused here as well. */
    if (bigReply < 2 || bigReply > BIG_REPLY_MAX)
        return 2;
    /* The extra 64 bytes keep room for an echo reply even when the big reply is set very small. */
    pending = malloc(bigReply + 64);
    if (!pending)
        return 1;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1)
        return 2;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0) {
        perror("bind");
        return 1;
    }
    /* With PORT 0 the system picks a port at bind, so the address is read back to print the real
       one. */
    getsockname(fd, (struct sockaddr *)&sa, &len);
    t = svctcp_create(fd, 0, 0); /* sets the real port, so registration names it */
    if (!t)
        return 1;
    /* An entry left by an earlier run would make the new registration fail, so it is removed
       first. */
    if (reg)
        pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    /* Protocol 0 registers the dispatcher in this process only and leaves the portmapper alone. */
    if (!svc_register(t, DEVICE_CORE, DEVICE_CORE_VERSION, device_core_1, reg ? IPPROTO_TCP : 0)) {
        fprintf(stderr, "svc_register failed\n");
        return 1;
    }
    printf("LISTENING %s %d\n", argv[1], ntohs(sa.sin_port));
    /* Output to a pipe is buffered and svc_run does not normally return, so without the flush a
       waiting parent would never see the line. */
    fflush(stdout);
    svc_run();
    return 0;
}
