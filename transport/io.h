// The stream interfaces every connection is built from (io, io_sink) and the self-deleting bases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/bytes.h"

namespace tv {

// Receives what an io reports. An io never owns or deletes its sink. A sink may write to or close
// the io it listens to from inside any of these calls.
class io_sink {
public:
    virtual ~io_sink() = default;
    virtual void on_ready() = 0;
    // data may be modified or moved away by the sink.
    virtual void on_read(bytes& data) = 0;
    virtual void on_close() = 0;
    // tag: a constant text naming the failing operation; code: an errno-like number or 0.
    virtual void on_error(const char* tag, int32_t code) = 0;
};

// A byte stream. Whoever creates an io owns it until it calls close(); after close() the object
// may already be gone and must not be touched. Runs on the thread of the loop serving its bottom.
class io {
public:
    virtual ~io() = default;
    // Attaches the sink and starts; may be called again to re-attach.
    virtual void open(io_sink* sink) = 0;
    // Bytes taken; 0 = nothing taken (not open, failed, or refused for now).
    virtual size_t write(std::string_view data) = 0;
    // Stops; the object deletes itself at once or when its current operation has returned.
    virtual void close() = 0;
    virtual void pause_read() = 0;
    virtual void resume_read() = 0;
    // Bytes taken by write that wait in a queue of the stack for the system to take them.
    virtual size_t queued() const { return 0; }
    // Waits at most ms for this stream's own descriptor and serves it, without running anything
    // else of its loop (a caller that must wait for an answer inside a loop callback). False when
    // the stream cannot: then the caller runs a pass of the loop instead.
    virtual bool serve_now(int ms) {
        (void)ms;
        return false;
    }
};

// The deferred-delete rule for every io, in one place: each operation that may call outward holds
// a busy_scope; close() marks the object and it is deleted when the outermost scope ends. So no
// io deletes itself inside one of its own callbacks, and an owner may close from any callback.
class self_deleting_io : public io {
protected:
    class busy_scope {
    public:
        explicit busy_scope(self_deleting_io& o) : m_o(&o) { ++o.m_busy; }
        ~busy_scope() { leave(); }
        busy_scope(const busy_scope&) = delete;
        busy_scope& operator=(const busy_scope&) = delete;
        // Ends the scope early; true when the object was deleted (the caller must return at once
        // without touching members).
        bool leave() {
            if (!m_o)
                return false;
            self_deleting_io* o = m_o;
            m_o = nullptr;
            if (--o->m_busy == 0 && o->m_closing) {
                delete o;
                return true;
            }
            return false;
        }

    private:
        self_deleting_io* m_o;
    };

    // Marks the object closing; deletes it now when no operation of it is on the stack.
    void close_self() {
        m_closing = true;
        if (m_busy == 0)
            delete this;
    }
    bool closing() const { return m_closing; }

private:
    uint32_t m_busy = 0;
    bool m_closing = false;
};

// A layer: an io towards the layer above and an io_sink towards the io below, which it owns
// (deleting the layer closes the lower io). Failures are passed upward once, with the lowest
// layer's tag and code; after a failure input is ignored and writes are refused.
class io_layer : public self_deleting_io, public io_sink {
public:
    explicit io_layer(io* lower) : m_lower(lower) {}
    ~io_layer() override;

    void open(io_sink* sink) override;
    void close() override;
    void pause_read() override;
    void resume_read() override;
    size_t queued() const override;
    bool serve_now(int ms) override;

    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override;
    void on_error(const char* tag, int32_t code) override;

protected:
    // Marks the layer failed and reports upward; no-op when already failed. Callers hold busy.
    void fail(const char* tag, int32_t code);
    bool failed() const { return m_failed; }
    void set_failed() { m_failed = true; }
    io_sink* upper() const { return m_upper; }
    io* lower() const { return m_lower; }
    // Replaces the lower io (closing the old one).
    void set_lower(io* lower);

private:
    io_sink* m_upper = nullptr;
    io* m_lower;
    bool m_failed = false;
};

} // namespace tv
