// In-memory bottom io for layer tests.
#include "tests/support/mem_io.h"

#include <algorithm>

namespace tv::test {

// Takes the place of a socket under a stack of stream layers: writes collect in a shared state,
// and the test's handle pushes input and events up through up(). Handle and io share that state,
// so it can still be inspected after the stack deletes the io; the destructor clears the io
// pointer, which turns later handle calls into no-ops.
class mem_io final : public self_deleting_io {
public:
    explicit mem_io(std::shared_ptr<mem_io_state> st) : m_st(std::move(st)) { m_st->io = this; }
    ~mem_io() override {
        m_st->io = nullptr;
        m_st->deleted = true;
    }

    void open(io_sink* sink) override {
        m_st->sink = sink;
        ++m_st->opens;
    }
    size_t write(std::string_view data) override {
        if (m_st->closed || !m_st->sink || m_st->write_failed)
            return 0;
        if (m_st->write_error != 0) {
            // Set before the sink is told, so a write made from inside on_error takes nothing
            // instead of reporting again.
            m_st->write_failed = true;
            up([this](io_sink& s) { s.on_error("write", m_st->write_error); });
            return 0;
        }
        const size_t k = std::min(data.size(), m_st->budget);
        m_st->written.append(data.substr(0, k));
        // SIZE_MAX means no limit and must not be counted down. With a budget of 10, a 16-byte
        // write takes 10, leaves 0 and owes an on_ready.
        if (m_st->budget != SIZE_MAX)
            m_st->budget -= k;
        if (k < data.size())
            m_st->want_ready = true;
        return k;
    }
    void close() override {
        m_st->closed = true;
        close_self();
    }
    void pause_read() override {}
    void resume_read() override {}

    template <class F> void up(F f) {
        busy_scope busy(*this);
        if (!m_st->closed && m_st->sink)
            f(*m_st->sink);
    }

private:
    std::shared_ptr<mem_io_state> m_st;
};

mem_io_ctl::mem_io_ctl() : m_st(std::make_shared<mem_io_state>()) {
    m_unowned = std::make_unique<mem_io>(m_st);
}

mem_io_ctl::~mem_io_ctl() = default;

io* mem_io_ctl::take() { return m_unowned.release(); }

void mem_io_ctl::feed(std::string_view data) {
    if (m_st->io)
        m_st->io->up([&](io_sink& s) {
            bytes b(data);
            s.on_read(b);
        });
}

void mem_io_ctl::feed_chunked(std::string_view data, size_t chunk) {
    // Checks the io each round because a sink may close it during a piece. chunk must not be zero,
    // or i never advances.
    for (size_t i = 0; i < data.size() && m_st->io; i += chunk)
        feed(data.substr(i, chunk));
}

void mem_io_ctl::ready() {
    if (m_st->io)
        m_st->io->up([](io_sink& s) { s.on_ready(); });
}

void mem_io_ctl::peer_close() {
    if (m_st->io)
        m_st->io->up([](io_sink& s) { s.on_close(); });
}

void mem_io_ctl::error(const char* tag, int32_t code) {
    if (m_st->io)
        m_st->io->up([&](io_sink& s) { s.on_error(tag, code); });
}

void mem_io_ctl::unblock(size_t n) {
    // An unlimited budget is replaced by n, not added to: unblock(5) then allows 5 bytes, while a
    // budget of 3 becomes 8.
    m_st->budget = n == SIZE_MAX || m_st->budget == SIZE_MAX ? n : m_st->budget + n;
    if (m_st->want_ready) {
        // Cleared first, because on_ready may write again, fall short and owe another.
        m_st->want_ready = false;
        ready();
    }
}

bytes mem_io_ctl::drain() {
    bytes out;
    out.swap(m_st->written);
    return out;
}

size_t pump(mem_io_ctl& from, mem_io_ctl& to, size_t chunk) {
    bytes b = from.drain();
    to.feed_chunked(b, chunk);
    return b.size();
}

void recording_sink::on_ready() {
    ++ready;
    if (on_ready_do)
        on_ready_do();
}
void recording_sink::on_read(bytes& data) {
    reads.push_back(data);
    if (on_read_do)
        on_read_do(data);
}
void recording_sink::on_close() {
    ++closes;
    if (on_close_do)
        on_close_do();
}
void recording_sink::on_error(const char* tag, int32_t code) {
    errors.emplace_back(tag, code);
    if (on_error_do)
        on_error_do();
}
bytes recording_sink::joined() const {
    bytes all;
    for (auto& r : reads)
        all += r;
    return all;
}

} // namespace tv::test
