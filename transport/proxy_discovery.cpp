// System proxy discovery: the sources in their order, and the thread that runs them.
#include "transport/proxy_discovery.h"

#include "foundation/fdl.h"
#include "foundation/log.h"

#include <system_error>
#include <thread>

namespace tv {

namespace {

// Finds the proxy the user has configured and reports it to a callback without holding up the
// caller. discover_proxy asks Firefox, then the environment, then GNOME, and the first usable
// answer wins. start collects the sources, runs that search on a detached thread and has the
// result posted back to loop 0, where deliver hands it to the waiting callback. The thread and the
// proxy_discovery object share one core through shared_ptr, so either may end first. The core's
// flags have no lock, so start and reset must be called on loop 0.
const std::string* env_value(const proxy_sources& src, const char* name) {
    auto it = src.env.find(name);
    return it == src.env.end() || it->second.empty() ? nullptr : &it->second;
}

// The lower-case variable wins over the upper-case one, as most programs read them.
const std::string* env_pair(const proxy_sources& src, const char* lower, const char* upper,
                            const char** used) {
    // An empty variable counts as unset: with https_proxy empty and HTTPS_PROXY filled, the second
    // is returned. used names the variable for the log.
    if (const std::string* v = env_value(src, lower)) {
        *used = lower;
        return v;
    }
    *used = upper;
    return env_value(src, upper);
}

// Follows profiles.ini to a profile folder and that folder's prefs.js. A step that fails logs its
// reason and returns nothing, which sends discover_proxy on to the next source.
std::optional<proxy_result> from_firefox(const proxy_sources& src) {
    if (src.home.empty()) {
        log_printf("pxy: (ff) no home folder\n");
        return std::nullopt;
    }
    const std::string folder = src.home + "/.mozilla/firefox/";
    std::string text;
    file_read r = read_settings_file(folder + "profiles.ini", profiles_ini_max_bytes, text);
    if (r != file_read::ok) {
        log_printf("pxy: (ff) profiles.ini %s\n", file_read_text(r));
        return std::nullopt;
    }
    std::optional<firefox_profile> profile = parse_profiles_ini(text);
    if (!profile) {
        log_printf("pxy: (ff) no profile path in profiles.ini\n");
        return std::nullopt;
    }
    // A relative path is taken from the Firefox folder: abc.default becomes
    // .mozilla/firefox/abc.default/prefs.js under the home folder.
    const std::string prefs =
        (profile->relative ? folder + profile->path : profile->path) + "/prefs.js";
    r = read_settings_file(prefs, prefs_js_max_bytes, text);
    if (r != file_read::ok) {
        log_printf("pxy: (ff) %s %s\n", prefs.c_str(), file_read_text(r));
        return std::nullopt;
    }
    firefox_prefs p = parse_prefs_js(text);
    std::optional<proxy_result> found = select_firefox_proxy(p);
    if (!found) {
        if (p.type != 1)
            log_printf("pxy: (ff) proxy type %d, no manual proxy\n", p.type);
        else
            log_printf("pxy: (ff) manual proxy without a usable host and port\n");
        return std::nullopt;
    }
    log_printf("pxy: (ff) via %s:%d\n", found->host.c_str(), found->port);
    return found;
}

std::optional<proxy_result> from_environment(const proxy_sources& src,
                                             const std::string& target_host) {
    struct choice {
        const char* lower;
        const char* upper;
        proxy_kind kind;
    };
    static constexpr choice order[] = {{"https_proxy", "HTTPS_PROXY", proxy_kind::https},
                                       {"http_proxy", "HTTP_PROXY", proxy_kind::http}};
    std::optional<proxy_result> found;
    for (const choice& c : order) {
        const char* name = nullptr;
        const std::string* value = env_pair(src, c.lower, c.upper, &name);
        if (!value)
            continue;
        proxy_result r;
        const char* why = "";
        // A bad value does not end the search. With https_proxy unusable, http_proxy is tried
        // next, with a fresh r so that nothing of the failed parse is carried over.
        if (!parse_proxy_url(*value, r.host, r.port, why)) {
            log_printf("pxy: (env) %s not usable: %s\n", name, why);
            continue;
        }
        r.kind = c.kind;
        r.source = proxy_source::environment;
        found = r;
        break;
    }
    if (!found)
        return std::nullopt;
    const char* np_name = nullptr;
    // The exclusion list is read only once a proxy has been found. A match drops that proxy but
    // not the whole discovery: GNOME is still asked afterwards.
    if (const std::string* list = env_pair(src, "no_proxy", "NO_PROXY", &np_name)) {
        if (no_proxy_matches(*list, target_host)) {
            log_printf("pxy: (env) %s excluded by %s\n",
                       target_host.empty() ? "every host" : target_host.c_str(), np_name);
            return std::nullopt;
        }
    }
    log_printf("pxy: (env) via %s:%d\n", found->host.c_str(), found->port);
    return found;
}

// One gsettings value; false (logged) when it cannot be had.
bool gsettings_get(const proxy_sources& src, const char* schema, const char* key, std::string& out,
                   bool& missing) {
    command_answer a = src.gsettings({"get", schema, key});
    // A missing program is told to the caller and not logged here; out is left alone on failure.
    missing = a.status == command_answer::missing;
    if (a.status != command_answer::ok) {
        if (!missing)
            log_printf("pxy: (gnome) gsettings get %s %s failed\n", schema, key);
        return false;
    }
    out = std::move(a.out);
    return true;
}

// Automatic configuration (a proxy script, given or to be found): remembered until a fresh start.
std::optional<proxy_result> auto_configure(auto_config_memory& memory) {
    if (memory.attempted) {
        if (memory.result.found())
            return memory.result;
        return std::nullopt;
    }
    // Set before the attempt, so a second call answers from memory.result; a start with fresh set
    // replaces the memory and allows another attempt.
    memory.attempted = true;
    memory.result = {};
    log_printf("pxy: auto-configuring proxy settings ..\n");
    log_printf("pxy: proxy scripts cannot be evaluated in this build\n");
    log_printf("pxy: auto-configuration failed\n");
    return std::nullopt;
}

// The mode decides what else is asked: none and unknown modes end here, auto goes to
// auto_configure, and manual reads a host and port per schema. gsettings prints values in GVariant
// text form, a string with its quotes, hence the parse steps.
std::optional<proxy_result> from_gnome(const proxy_sources& src, auto_config_memory& memory) {
    if (!src.gsettings) {
        log_printf("pxy: (gnome) gsettings not available\n");
        return std::nullopt;
    }
    std::string printed, mode;
    bool missing = false;
    if (!gsettings_get(src, "org.gnome.system.proxy", "mode", printed, missing)) {
        if (missing)
            log_printf("pxy: (gnome) gsettings not available\n");
        return std::nullopt;
    }
    if (!parse_gvariant_string(printed, mode)) {
        log_printf("pxy: (gnome) unreadable proxy mode\n");
        return std::nullopt;
    }
    if (mode == "none") {
        log_printf("pxy: GNOME settings - 1, []\n");
        return std::nullopt;
    }
    if (mode == "auto") {
        std::string url;
        if (gsettings_get(src, "org.gnome.system.proxy", "autoconfig-url", printed, missing) &&
            !parse_gvariant_string(printed, url))
            url.clear();
        log_printf("pxy: GNOME settings - %d, [%s]\n", url.empty() ? 3 : 4, url.c_str());
        return auto_configure(memory);
    }
    if (mode != "manual") {
        log_printf("pxy: (gnome) unknown proxy mode\n");
        return std::nullopt;
    }
    struct choice {
        const char* schema;
        proxy_kind kind;
    };
    static constexpr choice order[] = {{"org.gnome.system.proxy.https", proxy_kind::https},
                                       {"org.gnome.system.proxy.http", proxy_kind::http}};
    for (const choice& c : order) {
        proxy_result r;
        std::string host_printed, port_printed;
        if (!gsettings_get(src, c.schema, "host", host_printed, missing) ||
            !gsettings_get(src, c.schema, "port", port_printed, missing))
            continue;
        // Host and port must both be usable. A port of 0 is refused like a parse error, and the
        // http schema is tried after the https one.
        if (!parse_gvariant_string(host_printed, r.host) || !proxy_host_valid(r.host) ||
            !parse_gvariant_port(port_printed, r.port) || r.port == 0)
            continue;
        r.kind = c.kind;
        r.source = proxy_source::gnome;
        log_printf("pxy: GNOME settings - 2, [%s:%d]\n", r.host.c_str(), r.port);
        log_printf("pxy: (gnome) via %s:%d\n", r.host.c_str(), r.port);
        return r;
    }
    log_printf("pxy: GNOME settings - 2, []\n");
    log_printf("pxy: (gnome) manual mode without a usable host and port\n");
    return std::nullopt;
}

} // namespace

// Blocks on file reads and a child process, which is why start gives it a thread. target_host
// matters only to the environment source, and memory only to GNOME's auto mode. With no proxy
// found the result is a default proxy_result.
proxy_result discover_proxy(const proxy_sources& src, const std::string& target_host,
                            auto_config_memory& memory) {
    if (auto r = from_firefox(src))
        return *r;
    if (auto r = from_environment(src, target_host))
        return *r;
    if (auto r = from_gnome(src, memory))
        return *r;
    log_printf("pxy: no proxy found\n");
    return {};
}

struct proxy_discovery::core {
    sources_fn sources;
    // Loop 0 only.
    bool alive = true;
    // started means a request is still owed an answer, running that a thread's report is
    // outstanding. After a reset during a search, started is false while running stays true.
    bool started = false;
    bool running = false;
    proxy_detect_cb* cb = nullptr;
    // The running thread's while it runs; loop 0's otherwise (the report's fdl_post orders the
    // two).
    auto_config_memory memory;
};

namespace {

// Loop 0: the thread's report.
void deliver(const std::shared_ptr<proxy_discovery::core>& c, const proxy_result& r) {
    // Cleared even when nobody is waiting, or no later start could launch a thread.
    c->running = false;
    if (!c->alive || !c->started)
        return;
    // The request is closed before the callback runs, so the callback may call start again.
    c->started = false;
    proxy_detect_cb* cb = c->cb;
    c->cb = nullptr;
    if (cb)
        cb->on_proxy_detected(r);
}

} // namespace

proxy_discovery::proxy_discovery(sources_fn sources) : m_core(std::make_shared<core>()) {
    m_core->sources = std::move(sources);
}

proxy_discovery::~proxy_discovery() {
    // The thread is not joined. It keeps its own reference to the core, and deliver sees alive
    // false and drops the report.
    m_core->alive = false;
    m_core->cb = nullptr;
}

void proxy_discovery::start(proxy_detect_cb* cb, bool fresh, const std::string& target_host) {
    std::shared_ptr<core> c = m_core;
    if (c->started)
        return;
    c->started = true;
    c->cb = cb;
    // The memory must not be touched on this path, as the thread is using it; fresh and
    // target_host have no effect here.
    if (c->running)
        return; // the thread of an earlier start reports to this callback
    if (fresh)
        c->memory = {};
    c->running = true;
    // Gathered on the calling thread and moved into the lambda, so the search works on its own
    // snapshot of the environment.
    proxy_sources src = c->sources ? c->sources() : proxy_sources{};
    try {
        std::thread([c, src = std::move(src), target_host] {
            proxy_result r = discover_proxy(src, target_host, c->memory);
            fdl_post(0, [c, r] { deliver(c, r); });
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread no answer would ever come: report no proxy instead.
        log_printf("pxy: cannot start the discovery thread: %s\n", e.what());
        fdl_post(0, [c] { deliver(c, proxy_result{}); });
    }
}

void proxy_discovery::reset() {
    // Only the request is dropped; a running thread goes on, and a start made before it reports
    // takes over its answer.
    m_core->started = false;
    m_core->cb = nullptr;
}

bool proxy_discovery::started() const { return m_core->started; }

bool proxy_discovery::running() const { return m_core->running; }

namespace {

proxy_discovery& process_discovery() {
    static proxy_discovery* d = new proxy_discovery(); // never destroyed: see the header
    return *d;
}

} // namespace

void proxy_detect_start(proxy_detect_cb* cb, bool fresh, const std::string& target_host) {
    process_discovery().start(cb, fresh, target_host);
}

void proxy_detect_reset() { process_discovery().reset(); }

} // namespace tv
