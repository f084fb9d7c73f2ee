// Fakes of the adapter device's operating-system side: a port over a datagram socket pair that
// records what is written, and an address agent that counts its calls and can be made slow.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tap_device.h"
#include "foundation/clock.h"
#include "tests/engine/tap_frames.h"

namespace tv::test {

// Frames the test sends go into `feed`; the tap reads them from the other end. Written frames are
// kept.
class fake_port : public tap_port {
public:
    struct shared {
        std::mutex m;
        std::vector<frame> written;
        bool open_ok = true;
        bool mac_ok = true;
        bool fatal = false;
        int carrier = -1;
        uint32_t queue = 0;
        int feed = -1;
        std::atomic<int> closes{0};              // close() calls that closed the device
        std::atomic<int> writes_while_closed{0}; // write() calls that found no device
        std::function<void()> after_close;       // runs as soon as the device is gone
        bool takes_runs = false;                 // the device takes joined TCP frames
        bool refuse_runs = false;                // ... but the system refuses them
        std::vector<frame> runs;                 // joined frames written
        std::vector<tcp4_run> run_info;
        std::vector<std::thread::id> run_threads;   // who wrote each joined frame
        std::vector<std::thread::id> frame_threads; // who wrote each frame of `written`
        std::string order; // 'F' per frame, 'R' per joined frame, in order
    };

    explicit fake_port(std::shared_ptr<shared> s) : m_s(std::move(s)) {}
    ~fake_port() override { close(); }

    bool open() override {
        if (!m_s->open_ok)
            return false;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        m_fd = sv[0];
        m_s->feed = sv[1];
        return true;
    }
    void close() override {
        const bool was_open = m_fd >= 0;
        if (was_open) {
            ::close(m_fd);
            ::close(m_s->feed);
        }
        m_fd = m_s->feed = -1;
        if (was_open) {
            ++m_s->closes;
            if (m_s->after_close)
                m_s->after_close();
        }
    }
    int fd() const override { return m_fd; }
    std::string name() const override { return "fake0"; }
    bool read_mac(uint8_t mac[6], int& err) override {
        if (!m_s->mac_ok) {
            err = 19;
            return false;
        }
        std::memcpy(mac, adapter_mac, 6);
        return true;
    }
    int set_carrier(bool connected, int&) override {
        m_s->carrier = connected;
        return 0;
    }
    int set_queue(uint32_t frames, int&) override {
        m_s->queue = frames;
        return 0;
    }
    read_status read(uint8_t* buf, size_t cap, size_t& got, int& err) override {
        if (m_s->fatal) {
            err = EBADFD;
            return fatal;
        }
        ssize_t n = ::recv(m_fd, buf, cap, 0);
        if (n < 0) {
            err = errno;
            return errno == EAGAIN ? nothing_more : failed;
        }
        got = size_t(n);
        return got_frame;
    }
    void write(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) override {
        if (m_fd < 0)
            ++m_s->writes_while_closed;
        frame f(hdr, hdr + hn);
        if (bn)
            f.insert(f.end(), body, body + bn);
        std::lock_guard<std::mutex> g(m_s->m);
        m_s->written.push_back(std::move(f));
        m_s->frame_threads.push_back(std::this_thread::get_id());
        m_s->order += 'F';
    }
    bool takes_runs() const override { return m_s->takes_runs; }
    bool write_run(const uint8_t* f, size_t n, const tcp4_run& run) override {
        if (m_fd < 0)
            ++m_s->writes_while_closed;
        if (m_s->refuse_runs)
            return false;
        std::lock_guard<std::mutex> g(m_s->m);
        m_s->runs.emplace_back(f, f + n);
        m_s->run_info.push_back(run);
        m_s->run_threads.push_back(std::this_thread::get_id());
        m_s->order += 'R';
        return true;
    }

private:
    std::shared_ptr<shared> m_s;
    int m_fd = -1;
};

// A fake device that hands frames over with an offload header first.
class offload_port : public fake_port {
public:
    using fake_port::fake_port;
    bool offloads() const override { return true; }
    read_status read_offloaded(uint8_t* buf, size_t cap, size_t& got, offload_hdr& h,
                               int& err) override {
        iovec v[2] = {{&h, sizeof h}, {buf, cap}};
        ssize_t n = ::readv(fd(), v, 2);
        if (n < ssize_t(sizeof h)) {
            err = errno;
            return n < 0 && errno == EAGAIN ? nothing_more : failed;
        }
        got = size_t(n) - sizeof h;
        return got_frame;
    }
};

class fake_agent : public tap_addr_agent {
public:
    struct shared {
        std::atomic<int> releases{0};
        std::atomic<int> renews{0};
        std::atomic<uint32_t> renewed_own{0};
        std::atomic<uint32_t> renewed_prefix{0};
        std::atomic<uint64_t> renewed_at{0}; // the clock at the latest renew
        std::atomic<bool> ok{true};

        // A slow system: while held, each release stays under way until the test lets it end.
        std::mutex m;
        std::condition_variable cv;
        bool hold_releases = false;
        int releases_begun = 0;
        int releases_let_go = 0;

        // Waits until n releases have begun; the bound only keeps a broken build from hanging.
        bool wait_releases_begun(int n) {
            std::unique_lock<std::mutex> g(m);
            return cv.wait_for(g, std::chrono::seconds(10), [&] { return releases_begun >= n; });
        }
        // Lets the oldest waiting release end.
        void let_one_release_go() {
            std::lock_guard<std::mutex> g(m);
            ++releases_let_go;
            cv.notify_all();
        }
        // Releases no longer wait (and none still waiting does).
        void stop_holding() {
            std::lock_guard<std::mutex> g(m);
            hold_releases = false;
            cv.notify_all();
        }
    };
    explicit fake_agent(std::shared_ptr<shared> s) : m_s(std::move(s)) {}
    bool attach(const std::string&) override { return true; }
    bool release() override {
        {
            std::unique_lock<std::mutex> g(m_s->m);
            int mine = ++m_s->releases_begun;
            m_s->cv.notify_all();
            m_s->cv.wait(g, [&] { return !m_s->hold_releases || m_s->releases_let_go >= mine; });
        }
        ++m_s->releases;
        return m_s->ok;
    }
    bool renew(uint32_t own, uint32_t prefix) override {
        m_s->renewed_own = own;
        m_s->renewed_prefix = prefix;
        m_s->renewed_at = clock_ms();
        ++m_s->renews;
        return m_s->ok;
    }

private:
    std::shared_ptr<shared> m_s;
};

// Sends a frame into the fake device, as the system would.
inline void feed(const fake_port::shared& s, const frame& f) {
    ::send(s.feed, f.data(), f.size(), 0);
}

} // namespace tv::test
