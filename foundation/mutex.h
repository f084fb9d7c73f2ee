// A mutex the lock analysis knows, and its two guards: fields marked TV_GUARDED_BY(m) are checked
// against it in the lock-analysis pass (scripts/thread-safety). Same cost as std::mutex.
#pragma once

#include "foundation/thread_annotations.h"

#include <mutex>

namespace tv {

class TV_CAPABILITY("mutex") mutex {
public:
    void lock() TV_ACQUIRE() { m_mutex.lock(); }
    void unlock() TV_RELEASE() { m_mutex.unlock(); }
    // For a std::condition_variable, through unique_guard.
    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

// Holds the mutex for its scope.
class TV_SCOPED_CAPABILITY mutex_guard {
public:
    explicit mutex_guard(mutex& m) TV_ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
    ~mutex_guard() TV_RELEASE() { m_mutex.unlock(); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    mutex& m_mutex;
};

// Holds the mutex for its scope, lets it go and takes it again in between, and lends its
// std::unique_lock to a condition variable. A wait's condition is written as a loop around
// wait(native()), not as a predicate: the analysis does not know that a predicate runs locked.
class TV_SCOPED_CAPABILITY unique_guard {
public:
    explicit unique_guard(mutex& m) TV_ACQUIRE(m) : m_lock(m.native()) {}
    ~unique_guard() TV_RELEASE() {}
    unique_guard(const unique_guard&) = delete;
    unique_guard& operator=(const unique_guard&) = delete;

    void lock() TV_ACQUIRE() { m_lock.lock(); }
    void unlock() TV_RELEASE() { m_lock.unlock(); }
    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace tv
