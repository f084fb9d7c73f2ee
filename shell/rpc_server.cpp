// Admission rules of the link and the replacement of its one session.
#include "shell/rpc_server.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "shell/named_object.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

namespace tv {

std::optional<uint32_t> account_cache::uid_of(const std::string& name) {
    const uint64_t now = clock_ms();
    // An answer's age counts from its lookup and a hit does not renew it: one looked up at 1000 ms
    // serves until 60999 and is dropped at 61000. Sweeping before the search keeps a stale answer
    // from being found.
    std::erase_if(m_known,
                  [now](const auto& e) { return now - e.second.at_ms >= account_cache_ms; });
    auto it = m_known.find(name);
    if (it == m_known.end())
        it = m_known.emplace(name, known{m_lookup(name), now}).first;
    return it->second.uid;
}

rpc_server::rpc_server(session_api& api, config& cfg)
    : m_api(api), m_cfg(cfg), m_listener([this](uint32_t uid) { return allowed(uid); },
                                         [this](int fd, uint32_t uid) { admit(fd, uid); }),
      m_accounts(uid_of_user) {}

rpc_server::~rpc_server() {
    // The listener goes first because its callbacks use m_current and m_accounts, which are
    // declared after it and so are destroyed before it.
    m_listener.stop();
    m_current.reset();
}

std::string rpc_server::socket_path() { return run_dir() + "/Tervane.Rpc"; }

socket_access rpc_server::access() const {
    // A configured gui_perm_file takes precedence outright: when it yields no access the default
    // applies, and GuiAccess is not tried.
    std::string file = !m_cfg.gui_perm_file.empty()  ? m_cfg.gui_perm_file
                       : m_cfg.config_folder.empty() ? std::string()
                                                     : m_cfg.config_folder + "/GuiAccess";
    if (auto a = access_of_file(file)) {
        log_printf("rpc: access from %s\n", file.c_str());
        return *a;
    }
    return default_socket_access();
}

bool rpc_server::start() {
    if (!make_run_dir())
        return false;
    return start_at(socket_path(), access());
}

bool rpc_server::start_at(const std::string& path, const socket_access& access) {
    return m_listener.start(path, access);
}

bool rpc_server::allowed(uint32_t uid) const {
    if (m_cfg.gui_anyone)
        return true;
    // Entries are account names; each admits the one account of that exact name.
    for (const std::u16string& name : m_cfg.gui_user)
        if (auto u = m_accounts.uid_of(wide_to_utf8(name)); u && *u == uid)
            return true;
    return false;
}

rpc::sender_rights rpc_server::rights_of(uint32_t uid) const {
    if (uid == 0)
        return rpc::sender_rights::owner;
    auto owner = owner_of_path(m_cfg.config_folder);
    // When the folder's owner cannot be determined, the sender gets plain user rights.
    return owner && *owner == uid ? rpc::sender_rights::owner : rpc::sender_rights::user;
}

void rpc_server::admit(int fd, uint32_t uid) {
    // The session being replaced closes its link; its stop byte outlives it.
    if (m_current) {
        m_stop = m_stop || m_current->stop_requested();
        // This has to happen before attach below: the old session's detach sets the engine's
        // callbacks to null, which would cut off a new session already registered there.
        m_current.reset();
    }
    io* top = frame_io_new(buf_io_new(file_io_new(fd), 0x100000), 0x100000, false);
    // Rights are worked out once per connection, so a later change of the folder's owner counts
    // from the next admission.
    m_current = std::make_unique<rpc_session>(m_api, m_cfg, rights_of(uid));
    m_current->attach(top);
}

} // namespace tv
