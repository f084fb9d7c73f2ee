// Bounded output queue layer.
#include "transport/buf_io.h"

#include "foundation/log.h"

namespace tv {

// Sends writes straight down while nothing is queued, keeps what the lower io did not take, and
// sends that from on_ready. New data joins a non-empty queue instead of overtaking it, which keeps
// the bytes in order.
buf_io* buf_io_new(io* lower, uint32_t capacity) { return new buf_io(lower, capacity); }

size_t buf_io::write(std::string_view data) {
    if (!upper() || failed())
        return 0;
    const size_t n = data.size();
    busy_scope busy(*this);
    size_t k = 0;
    if (m_queue.empty())
        k = lower()->write(data);
    if (failed())
        return 0; // failed or closed by a callback of the lower write
    if (k >= n)
        return n;
    const size_t rest = n - k;
    // Only the remainder counts: with capacity 100 and an empty queue, a 150-byte write of which
    // 60 went down queues 90.
    if (m_queue.size() + rest > m_capacity) {
        log_printf("buf_write %d+%d > %d\n", int(m_queue.size()), int(rest), int(m_capacity));
        fail("overflow", 0);
        return 0;
    }
    m_queue.append(data.substr(k));
    return n;
}

void buf_io::on_ready() {
    if (failed())
        return;
    busy_scope busy(*this);
    if (!m_queue.empty()) {
        const size_t k = lower()->write(m_queue);
        if (k == 0 || failed())
            return;
        m_queue.erase(0, k);
    }
    if (!m_ready_signalled && m_queue.empty()) {
        m_ready_signalled = true;
        if (upper())
            upper()->on_ready();
    }
}

} // namespace tv
