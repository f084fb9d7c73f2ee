// Length framing layer.
#include "transport/frame_io.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"

namespace tv {

namespace {

log_throttle g_log_too_big{4};

// Whether every frame that starts in data (which begins with a frame) is within the limit the
// reading end applies; a frame cut off at the end of data counts by its length field.
bool frames_fit(std::string_view data, uint32_t max, uint32_t& bad_len) {
    size_t pos = 0;
    while (data.size() - pos >= 4) {
        const uint32_t len = load_be32(data.data() + pos);
        if (len > max) {
            bad_len = len;
            return false;
        }
        if (data.size() - pos - 4 < len)
            break;
        pos += size_t(len) + 4;
    }
    return true;
}

} // namespace

frame_io* frame_io_new(io* lower, uint32_t max_frame, bool datagram) {
    return new frame_io(lower, max_frame, datagram);
}

size_t frame_io::write(std::string_view data) {
    busy_scope busy(*this);
    if (failed() || !upper())
        return 0;
    // A frame the other end would refuse ends its reading for good: it is not written at all.
    uint32_t bad_len = 0;
    if (!frames_fit(data, m_max, bad_len)) {
        if (auto v = g_log_too_big.allow(clock_ms())) {
            log_printf("io : frame of %u bytes over the limit of %u, not written\n", bad_len,
                       m_max);
            log_held("io : ", v.held);
        }
        return 0;
    }
    if (!m_datagram)
        return lower()->write(data);
    const size_t n = data.size();
    if (!m_rest.empty()) {
        log_printf("io : datagram dropped, %d bytes\n", int(n));
        return n;
    }
    const size_t k = lower()->write(data);
    if (k < n && !failed()) {
        log_printf("io : partial datagram write, %d/%d bytes\n", int(k), int(n));
        m_rest.assign(data.substr(k));
    }
    return n;
}

void frame_io::on_ready() {
    busy_scope busy(*this);
    if (failed())
        return;
    if (m_datagram && !m_rest.empty()) {
        const size_t before = m_rest.size();
        const size_t k = lower()->write(m_rest);
        if (failed())
            return;
        m_rest.erase(0, k);
        log_printf("io : wrote %d/%d bytes\n", int(k), int(before));
        return;
    }
    if (upper())
        upper()->on_ready();
}

void frame_io::on_read(bytes& data) {
    busy_scope busy(*this);
    if (failed())
        return;
    if (m_in.empty())
        m_in.swap(data);
    else
        m_in.append(data);
    // Frames are taken from an offset; the buffer is compacted once at the end, so many small
    // frames in one read cost one move. The offset is the layer's own: a sink that serves the link
    // from inside on_read brings a nested call here, which must go on from the same place.
    while (!failed()) {
        const size_t avail = m_in.size() - m_pos;
        if (avail < 4)
            break;
        const uint32_t len = load_be32(m_in.data() + m_pos);
        if (len > m_max) {
            fail("too big", 0);
            break;
        }
        if (avail - 4 < len)
            break;
        bytes frame;
        if (m_pos == 0 && avail == size_t(len) + 4) {
            frame.swap(m_in); // the whole buffer is the frame: hand it over without copying
        } else {
            frame.assign(m_in, m_pos, size_t(len) + 4);
            m_pos += size_t(len) + 4;
        }
        if (upper())
            upper()->on_read(frame);
    }
    if (failed()) {
        m_in.clear();
        m_pos = 0;
        return;
    }
    if (m_pos) {
        m_in.erase(0, m_pos);
        m_pos = 0;
    }
}

} // namespace tv
