// Opening the service link from the user interface's side, with a limit on every wait.
#include "shell/rpc_link.h"

#include "foundation/clock.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "shell/rpc_socket.h"

#include <cerrno>
#include <cstdio>

namespace tv {

const char* link_result_text(link_result r) {
    switch (r) {
    case link_result::ok:
        return "ok";
    case link_result::no_service:
        return "no service listens";
    case link_result::access_denied:
        return "access denied";
    case link_result::not_trusted:
        return "the listening end is not the service";
    case link_result::refused:
        return "the service refused this user";
    case link_result::no_answer:
        return "no answer";
    case link_result::failed:
        return "handshake failed";
    }
    return "?";
}

link_result rpc_open_link(const std::string& path, const std::set<uint32_t>& trusted_uids,
                          uint64_t limit_ms, unique_fd& out) {
    unique_fd fd(rpc_connect(path));
    if (!fd) {
        int err = errno;
        log_printf("CreateFile(pipe) %d\n", err);
        return err == EACCES || err == EPERM ? link_result::access_denied : link_result::no_service;
    }
    // Anyone may bind a socket where a stale one was; only the service is told anything.
    std::optional<uint32_t> server = rpc_peer_uid(fd.get());
    if (!server || trusted_uids.count(*server) == 0) {
        log_printf("rpc: the link's other end runs as uid %d, not the service\n",
                   server ? int(*server) : -1);
        return link_result::not_trusted;
    }
    if (!rpc_write_byte(fd.get(), 0))
        return link_result::no_answer;
    uint64_t deadline = clock_ms() + limit_ms;
    for (;;) {
        uint8_t b = 0;
        int got = rpc_read_byte(fd.get(), b);
        if (got < 0)
            return link_result::no_answer;
        if (got == 1) {
            log_printf("RpcHelo = %d\n", b);
            if (b != 0)
                return link_result::refused;
            out = std::move(fd);
            return link_result::ok;
        }
        if (clock_ms() >= deadline)
            return link_result::no_answer;
        fdl_wait(fdl_max_wait_ms, 0);
    }
}

std::set<uint32_t> trusted_service_uids(const std::string& profile_folder) {
    std::set<uint32_t> s{0};
    if (auto owner = owner_of_path(profile_folder))
        s.insert(*owner);
    return s;
}

rpc_handshake::~rpc_handshake() {
    if (m_io != nullptr) {
        io* top = m_io;
        m_io = nullptr;
        top->close();
    }
}

bool rpc_handshake::run(io* top, uint64_t limit_ms) {
    if (m_io != nullptr)
        return false;
    m_state = 1;
    m_io = top;
    m_io->open(this);
    uint64_t deadline = clock_ms() + limit_ms;
    while (m_state != 4 && m_state != 5) {
        if (clock_ms() >= deadline) {
            m_failure = "time-out";
            break;
        }
        fdl_wait(fdl_max_wait_ms, 0);
    }
    return m_state == 4;
}

void rpc_handshake::send(const bytes& msg) {
    if (m_io != nullptr && m_state != 5)
        m_io->write(msg);
}

void rpc_handshake::on_ready() {
    if (m_state != 1)
        return;
    m_state = 2;
    send(rpc::encode_hello({}));
}

void rpc_handshake::on_error(const char* tag, int32_t code) {
    if (m_state == 5)
        return;
    m_state = 5;
    m_failure = tag;
    m_code = code;
}

void rpc_handshake::on_read(bytes& data) {
    try {
        msg_reader fields{{}};
        uint8_t opcode = rpc::open_message(data, fields);
        switch (opcode) {
        case rpc::op_hello: {
            uint8_t s = rpc::decode_status_reply(data, opcode);
            if (s != 1)
                return on_error("rc_init", s);
            m_state = 3;
            send(rpc::encode_sync());
            return;
        }
        case rpc::op_sync: {
            uint8_t s = rpc::decode_status_reply(data, opcode);
            if (s != 1)
                return on_error("rc_sync", s);
            m_state = 4;
            return;
        }
        case rpc::op_config:
            rpc::decode_config_a(data, copy);
            return;
        case rpc::op_state:
            status = rpc::decode_status(data);
            have_status = true;
            return;
        case rpc::op_peer: {
            rpc::peer_record p = rpc::decode_peer(data);
            peers[p.id] = std::move(p);
            return;
        }
        case rpc::op_network: {
            rpc::network_record n = rpc::decode_network(data);
            networks[n.name] = std::move(n);
            return;
        }
        case rpc::op_server_message:
            rpc::decode_server_message(data);
            return;
        case rpc::op_peer_infos:
            copy.peer_infos = rpc::decode_peer_infos(data);
            return;
        default:
            if (!rpc::is_notice(opcode))
                throw parser::err{};
            rpc::decode_notice(data);
            return;
        }
    } catch (const parser::err&) {
        on_error("syntax", 0);
    }
}

namespace {

// Text from the other end shown on one line: control characters become '?'.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, 64));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

} // namespace

std::string describe_link(const rpc_handshake& h) {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "identity %s\nnickname %s\n",
                  ip_to_str(h.copy.identity).c_str(), printable(h.copy.nickname).c_str());
    out += line;
    if (h.have_status) {
        std::snprintf(line, sizeof line, "state %u.%u\nflags 0x%x\n", h.status.state,
                      h.status.substate, h.status.flags);
        out += line;
    }
    for (auto& [id, p] : h.peers) {
        std::snprintf(line, sizeof line, "peer %s state %u\n", ip_to_str(id).c_str(), p.state);
        out += line;
    }
    for (auto& [name, n] : h.networks) {
        std::snprintf(line, sizeof line, "network %s members %zu online %u\n",
                      printable(name).c_str(), n.members.size(), n.online);
        out += line;
    }
    return out;
}

} // namespace tv
