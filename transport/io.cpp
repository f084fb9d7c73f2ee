// The common layer base: attach, forward, fail once, close the stack bottom last.
#include "transport/io.h"

namespace tv {

// Passes calls down to the lower io and reports up to the sink until the layer fails or is closed.
// m_failed is set before a failure is reported, so calls nested in that report meet a layer
// already stopped. The busy scopes keep the object alive during outward calls, as the sink may
// close it there.
io_layer::~io_layer() {
    if (m_lower)
        m_lower->close();
}

void io_layer::open(io_sink* sink) {
    busy_scope busy(*this);
    // Stored first, since the lower io may report while it is being opened.
    m_upper = sink;
    if (m_lower)
        m_lower->open(this);
}

void io_layer::close() {
    // With an operation on the stack the object outlives this call, and the flag keeps it quiet
    // until then.
    m_failed = true;
    close_self();
}

size_t io_layer::queued() const { return m_lower ? m_lower->queued() : 0; }

void io_layer::pause_read() {
    busy_scope busy(*this);
    if (!m_failed && m_lower)
        m_lower->pause_read();
}

void io_layer::resume_read() {
    busy_scope busy(*this);
    if (!m_failed && m_lower)
        m_lower->resume_read();
}

bool io_layer::serve_now(int ms) {
    busy_scope busy(*this);
    return !m_failed && m_lower != nullptr && m_lower->serve_now(ms);
}

void io_layer::on_ready() {
    busy_scope busy(*this);
    if (!m_failed && m_upper)
        m_upper->on_ready();
}

void io_layer::on_read(bytes& data) {
    busy_scope busy(*this);
    if (!m_failed && m_upper)
        m_upper->on_read(data);
}

void io_layer::on_close() {
    busy_scope busy(*this);
    if (m_failed)
        return;
    m_failed = true;
    if (m_upper)
        m_upper->on_close();
}

void io_layer::on_error(const char* tag, int32_t code) {
    busy_scope busy(*this);
    fail(tag, code);
}

void io_layer::fail(const char* tag, int32_t code) {
    if (m_failed)
        return;
    m_failed = true;
    if (m_upper)
        m_upper->on_error(tag, code);
}

void io_layer::set_lower(io* lower) {
    if (m_lower)
        m_lower->close();
    m_lower = lower;
}

} // namespace tv
