#include "engine/kx_worker.h"

#include "foundation/crash.h"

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

void kx_worker::post(std::function<void()> work, std::function<void()> done) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_queue.emplace_back(std::move(work), std::move(done));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { main(); });
    }
    m_cv.notify_one();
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
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        auto job = std::move(m_queue.front());
        m_queue.pop_front();
        g.unlock();
        job.first();
        g.lock();
        m_done.push_back(std::move(job.second));
        g.unlock();
        m_wake();
        g.lock();
    }
}

} // namespace tv
