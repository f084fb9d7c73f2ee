// Bounded output queue: every write is taken whole or fails the stream.
#pragma once

#include "transport/io.h"

namespace tv {

// A layer that writes straight through while its queue is empty and queues what the lower io did
// not take, up to a fixed capacity ("overflow" beyond it). It reports on_ready upward once in its
// life, which the layer above takes as "connected". close() discards whatever is still queued.
class buf_io final : public io_layer {
public:
    buf_io(io* lower, uint32_t capacity) : io_layer(lower), m_capacity(capacity) {}

    size_t write(std::string_view data) override;
    void on_ready() override;

    size_t queued() const override { return m_queue.size() + io_layer::queued(); }

private:
    uint32_t m_capacity;
    bytes m_queue;
    bool m_ready_signalled = false;
};

buf_io* buf_io_new(io* lower, uint32_t capacity);

} // namespace tv
