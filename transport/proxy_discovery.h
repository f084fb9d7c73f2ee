// System proxy discovery: which HTTP proxy the user's machine uses, found on a thread of its own
// and reported on loop 0.
#pragma once

#include "transport/proxy_parse.h"
#include "transport/proxy_sources.h"

#include <functional>
#include <memory>
#include <string>

namespace tv {

// The caller's interface: one report per start, on loop 0. An empty host or port 0: no proxy.
class proxy_detect_cb {
public:
    virtual ~proxy_detect_cb() = default;
    virtual void on_proxy_detected(const proxy_result& r) = 0;
};

// The outcome of automatic configuration (a proxy script), kept between discoveries until a fresh
// start. This build cannot evaluate proxy scripts, so the memory only records that the attempt was
// made and gave nothing.
struct auto_config_memory {
    bool attempted = false;
    proxy_result result;
};

// Largest settings files read; a bigger file is not a settings file we should parse.
constexpr size_t profiles_ini_max_bytes = 1024 * 1024;
constexpr size_t prefs_js_max_bytes = 8 * 1024 * 1024;

// One whole discovery, blocking: Firefox's profile, then the environment, then GNOME's settings
// (with automatic configuration when GNOME asks for it). target_host is the host the proxy will be
// asked to reach; a no_proxy entry that covers it turns the environment's proxy down. Logs each
// step's outcome with the prefix "pxy: ". Any thread; the memory belongs to the caller.
proxy_result discover_proxy(const proxy_sources& src, const std::string& target_host,
                            auto_config_memory& memory);

// The discovery object: at most one discovery thread at a time, its result handed to loop 0
// through fdl_post. start, reset and the destructor run on loop 0's thread, and so does the
// callback. The sources function is called on loop 0 at each thread start.
class proxy_discovery {
public:
    using sources_fn = std::function<proxy_sources()>;
    explicit proxy_discovery(sources_fn sources = system_proxy_sources);
    ~proxy_discovery();
    proxy_discovery(const proxy_discovery&) = delete;
    proxy_discovery& operator=(const proxy_discovery&) = delete;

    // Does nothing while started. Otherwise remembers cb (not owned; it must stay until it is
    // called or reset runs) and starts a discovery thread unless one still runs from an earlier
    // start, whose result then goes to cb. fresh: forget the automatic-configuration memory first
    // (only when a new thread starts).
    void start(proxy_detect_cb* cb, bool fresh, const std::string& target_host = {});
    // Drops a report still on its way; the next start discovers again.
    void reset();

    bool started() const;
    // A discovery thread runs, or its report has not reached loop 0 yet.
    bool running() const;

    struct core;

private:
    std::shared_ptr<core> m_core;
};

// The process-wide discovery used by the session (made on first use, never destroyed, since its
// thread may outlive the program's end).
void proxy_detect_start(proxy_detect_cb* cb, bool fresh, const std::string& target_host = {});
void proxy_detect_reset();

} // namespace tv
