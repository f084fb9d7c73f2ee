// Owners of operating-system descriptors: unique_fd and a manual-reset waitable event.
#pragma once

namespace tv {

// Owns one descriptor and closes it when destroyed or reset. Movable, not copyable.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : m_fd(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& o) noexcept : m_fd(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A manual-reset event over an eventfd: set() makes its descriptor readable until reset(). It can
// be an fdl_entry's extra handle (bit 16) and be set from any thread. Owned by whoever waits on it.
class waitable_event {
public:
    explicit waitable_event(bool initially_set = false);
    int fd() const { return m_fd.get(); }
    bool valid() const { return static_cast<bool>(m_fd); }
    void set();
    void reset();
    // A zero-time wait: true while set. Does not reset.
    bool is_set() const;

private:
    unique_fd m_fd;
};

} // namespace tv
