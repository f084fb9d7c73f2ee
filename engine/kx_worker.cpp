#include "engine/kx_worker.h"

#include "foundation/crash.h"
#include "foundation/os/sys.h"

#include <algorithm>

namespace tv {

kx_worker::~kx_worker() {
    {
        mutex_guard g(m_lock);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

uint64_t kx_worker::post(std::function<void()> work, std::function<void()> done, bool early) {
    uint64_t ticket;
    {
        mutex_guard g(m_lock);
        ticket = ++m_tickets;
        job j{ticket, std::move(work), std::move(done)};
        if (early) {
            m_queue.insert(m_queue.begin() + ptrdiff_t(m_hurried + m_early), std::move(j));
            ++m_early;
        } else {
            m_queue.push_back(std::move(j));
        }
        if (!m_thread.joinable())
            m_thread = std::thread([this] { main(); });
    }
    m_cv.notify_one();
    return ticket;
}

void kx_worker::hurry(uint64_t ticket) {
    mutex_guard g(m_lock);
    const auto waiting = m_queue.begin() + ptrdiff_t(m_hurried);
    auto it =
        std::find_if(waiting, m_queue.end(), [ticket](const job& j) { return j.ticket == ticket; });
    if (it == m_queue.end())
        return;
    if (it < waiting + ptrdiff_t(m_early))
        --m_early; // it leaves the early ones
    // Behind the jobs hurried before it, not at the very head: there every job awaited later
    // would overtake them, and under a steady flow of such jobs the first ones would wait for
    // ever while their peers repeat their messages.
    std::rotate(waiting, it, it + 1);
    ++m_hurried;
}

bool kx_worker::run_done() {
    std::deque<std::function<void()>> done;
    {
        mutex_guard g(m_lock);
        done.swap(m_done);
    }
    for (auto& fn : done)
        fn();
    return !done.empty();
}

void kx_worker::main() {
    crash_thread_init();
    os::name_thread("tv-keys");
    unique_guard g(m_lock);
    for (;;) {
        while (!m_stop && m_queue.empty())
            m_cv.wait(g.native());
        if (m_stop)
            return;
        job next = std::move(m_queue.front());
        m_queue.pop_front();
        if (m_hurried > 0)
            --m_hurried;
        else if (m_early > 0)
            --m_early;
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
