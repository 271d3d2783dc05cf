// SPDX-License-Identifier: MIT
// A resolver shim for the gateway's tests (LD_PRELOAD): the look-up of "slow-broker.test" stands for a slow
// name server. It marks that it was entered ($DRAV_SLOW_RESOLVER_ENTERED), holds the calling thread until
// the test creates $DRAV_SLOW_RESOLVER_RELEASE (a minute at most), then answers 127.0.0.1. Every other name
// goes to the C library's own getaddrinfo.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, "slow-broker.test") == 0) {
        if (const char* entered = std::getenv("DRAV_SLOW_RESOLVER_ENTERED")) {
            const int fd = ::open(entered, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        const char* release = std::getenv("DRAV_SLOW_RESOLVER_RELEASE");
        for (int i = 0; release && i < 3000 && ::access(release, F_OK) != 0; ++i)
            ::usleep(20000);
        node = "127.0.0.1";
    }
    return real(node, service, hints, result);
}
