// The user interface's side of opening the service link: connect, make sure the other end is the
// service, greet and read the answer, then run the hello and sync handshake. Every wait has a
// limit and runs passes of loop 0, so the link's own io and anything else on the loop go on.
#pragma once

#include "foundation/config.h"
#include "foundation/fd.h"
#include "shell/rpc_message.h"
#include "transport/io.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tv {

enum class link_result {
    ok,
    no_service,    // nothing listens at the path
    access_denied, // the socket's mode keeps this user out
    not_trusted,   // the listening end belongs to neither root nor the service's user
    refused,       // the service answered 1: this user may not use the link
    no_answer,     // no answer within the limit, or the link closed first
    failed,        // the handshake failed (the tag says how)
};
const char* link_result_text(link_result r);

// Connects to path, checks that the listening process runs as one of trusted_uids before sending
// anything, greets and waits at most limit_ms for the answer. On ok, fd holds the connection,
// positioned behind the answer byte.
link_result rpc_open_link(const std::string& path, const std::set<uint32_t>& trusted_uids,
                          uint64_t limit_ms, unique_fd& fd);

// The user ids a user interface trusts as the service: root and the owner of the profile folder.
std::set<uint32_t> trusted_service_uids(const std::string& profile_folder);

// Runs the handshake over an open link and keeps what the service sends meanwhile: the
// configuration, every peer and network, and the status.
class rpc_handshake final : public io_sink {
public:
    rpc_handshake() = default;
    ~rpc_handshake() override;
    rpc_handshake(const rpc_handshake&) = delete;
    rpc_handshake& operator=(const rpc_handshake&) = delete;

    // Opens top, sends the hello when it is ready and waits at most limit_ms for the sync reply.
    // True when the link is ready; the io stays open until this object goes.
    bool run(io* top, uint64_t limit_ms);

    // Why run failed: "closed", "syntax", "rc_init", "rc_sync" or "time-out".
    const std::string& failure() const { return m_failure; }
    int32_t failure_code() const { return m_code; }

    config copy;
    std::map<uint32_t, rpc::peer_record> peers;
    std::map<bytes, rpc::network_record> networks;
    rpc::status_record status;
    bool have_status = false;

    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override { on_error("closed", 0); }
    void on_error(const char* tag, int32_t code) override;

private:
    void send(const bytes& msg);

    io* m_io = nullptr;
    uint32_t m_state = 0; // 1 attached, 2 hello sent, 3 accepted, 4 ready, 5 failed
    std::string m_failure;
    int32_t m_code = 0;
};

// A plain-text report of what the handshake brought: status, identity, peers and networks.
std::string describe_link(const rpc_handshake& h);

} // namespace tv
