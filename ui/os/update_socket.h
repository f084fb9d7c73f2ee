// Blocking TCP for the update checker's worker threads: a connection with a connect time limit,
// sends and receives that give up after an idle time, and a flag that ends any wait at once.
#pragma once

#include "foundation/fd.h"
#include "transport/resolver.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// The name look-up of update_socket::connect (the first address it gives is used): the
// resolver's system_lookup by default; tests put in their own (nullptr brings back the system's).
void set_update_lookup(resolve_lookup_fn fn);

class update_socket {
public:
    // stop: set by the owner to end the current wait (checked at least every 100 ms).
    update_socket(const std::atomic<bool>& stop, int idle_ms) : m_stop(stop), m_idle_ms(idle_ms) {}

    // Resolves host (the first IPv4 address) and connects within connect_ms; false with the
    // reason in why. The look-up runs on a thread of its own, so that a stop ends the wait even
    // while a name server does not answer (the look-up ends by itself later).
    bool connect(const std::string& host, uint16_t port, int connect_ms, std::string& why);
    // Sends everything; false when the connection fails or takes nothing for the idle time.
    bool send_all(std::string_view data, std::string& why);
    // Receives up to max bytes: the count, 0 when the server closed the connection, -1 on an error,
    // when nothing came for the idle time or when stopped (why says which).
    long receive(char* buf, size_t max, std::string& why);

private:
    // The look-up of host, waiting for it until it ends or the stop is set.
    bool resolve(const std::string& host, uint32_t& addr, std::string& why);
    // Waits for the event (POLLIN or POLLOUT) for at most ms; false with why on a timeout or stop.
    bool wait(short events, int ms, std::string& why);

    const std::atomic<bool>& m_stop;
    int m_idle_ms;
    unique_fd m_fd;
};

} // namespace tv
