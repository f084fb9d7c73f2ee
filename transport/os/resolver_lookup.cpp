// The blocking IPv4 look-up behind the resolver.
#include "transport/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tv {

int32_t system_lookup(const std::string& host, std::vector<uint32_t>& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type, so that an address is not listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0)
        return rc;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen != sizeof(sockaddr_in))
            continue;
        out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
    }
    ::freeaddrinfo(res);
    return 0;
}

int32_t resolve_error_again() { return EAI_AGAIN; }

} // namespace tv
