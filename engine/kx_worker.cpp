#include "engine/kx_worker.h"

#include "foundation/crash.h"
#include "foundation/os/sys.h"

#include <algorithm>

namespace tv {

kx_worker::~kx_worker() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

uint64_t kx_worker::post(std::function<void()> work, std::function<void()> done) {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> g(m_lock);
        ticket = ++m_tickets;
        m_queue.push_back(job{ticket, std::move(work), std::move(done)});
        if (!m_thread.joinable())
            m_thread = std::thread([this] { main(); });
    }
    m_cv.notify_one();
    return ticket;
}

void kx_worker::hurry(uint64_t ticket) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = std::find_if(m_queue.begin(), m_queue.end(),
                           [ticket](const job& j) { return j.ticket == ticket; });
    if (it == m_queue.end() || it == m_queue.begin())
        return;
    job j = std::move(*it);
    m_queue.erase(it);
    m_queue.push_front(std::move(j));
}

bool kx_worker::run_done() {
    std::deque<std::function<void()>> done;
    {
        std::lock_guard<std::mutex> g(m_lock);
        done.swap(m_done);
    }
    for (auto& fn : done)
        fn();
    return !done.empty();
}

void kx_worker::main() {
    crash_thread_init();
    os::name_thread("tv-keys");
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        job next = std::move(m_queue.front());
        m_queue.pop_front();
        g.unlock();
        next.work();
        g.lock();
        m_done.push_back(std::move(next.done));
        g.unlock();
        m_wake();
        g.lock();
    }
}

} // namespace tv
