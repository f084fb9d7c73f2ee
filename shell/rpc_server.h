// The service's side of the link as a whole: the listening socket, who may connect, and the one
// current session that each newly admitted user interface replaces.
#pragma once

#include "shell/rpc_listener.h"
#include "shell/rpc_session.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tv {

class config;
class session_api;

// How long an account name's user id (or its absence) is taken as known, ms.
constexpr uint64_t account_cache_ms = 60000;

// Account names resolved to user ids, each answer kept for account_cache_ms: the admission check
// runs on loop 0 at every greeting, and the system's user database (a directory service behind
// it) may take seconds to answer. Loop 0.
class account_cache {
public:
    using lookup = std::function<std::optional<uint32_t>(const std::string&)>;
    explicit account_cache(lookup fn) : m_lookup(std::move(fn)) {}
    std::optional<uint32_t> uid_of(const std::string& name);

private:
    struct known {
        std::optional<uint32_t> uid;
        uint64_t at_ms;
    };
    lookup m_lookup;
    std::map<std::string, known> m_known;
};

class rpc_server {
public:
    rpc_server(session_api& api, config& cfg);
    ~rpc_server();
    rpc_server(const rpc_server&) = delete;
    rpc_server& operator=(const rpc_server&) = delete;

    // Listens at the link's path in the run directory; false when the socket cannot be made.
    bool start();
    // Listens at path with the given access (tests).
    bool start_at(const std::string& path, const socket_access& access);

    // The socket's path in the run directory.
    static std::string socket_path();
    // Who may connect: mode and owner of the access file (GuiPermFile, else "GuiAccess" in the
    // profile folder) when it exists, else the default.
    socket_access access() const;
    // Whether a user may use the link: GuiAnyone, or an account named in GuiUser.
    bool allowed(uint32_t uid) const;
    // Replaces the system's user database (tests).
    void set_account_lookup(account_cache::lookup fn) { m_accounts = account_cache(std::move(fn)); }
    // The profile's owner and root may change every setting a record B carries.
    rpc::sender_rights rights_of(uint32_t uid) const;

    rpc_session* current() { return m_current.get(); }
    // The current session (or one replaced since) asked the service to end.
    bool stop_requested() const { return m_stop || (m_current && m_current->stop_requested()); }
    size_t pending() const { return m_listener.pending(); }
    uint32_t accept_failures() const { return m_listener.accept_failures(); }

private:
    void admit(int fd, uint32_t uid);

    session_api& m_api;
    config& m_cfg;
    rpc_listener m_listener;
    std::unique_ptr<rpc_session> m_current;
    bool m_stop = false;
    mutable account_cache m_accounts;
};

} // namespace tv
