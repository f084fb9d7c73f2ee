// Network and peer operations of the control interface. The tables of networks and peers, and the
// requests that change them, are kept by the membership part of the engine; until the tables exist
// these operations log that they are not available and change nothing.
#include "engine/session.h"
#include "foundation/log.h"

namespace tv {

namespace {
void unavailable(const char* op) { log_printf("ses: %s: network and peer tables not available\n", op); }
} // namespace

void session::create_network(const bytes&, const bytes&) { unavailable("create_network"); }
void session::change_network(const bytes&, const bytes&) { unavailable("change_network"); }
void session::join_network(const bytes&, const bytes&, uint8_t) { unavailable("join_network"); }
void session::send_netop(const bytes&, uint8_t) { unavailable("send_netop"); }
void session::query_network(const bytes&) { unavailable("query_network"); }
void session::req_nickname(uint32_t) { unavailable("req_nickname"); }
void session::req_public_key(uint32_t) { unavailable("req_public_key"); }
void session::reset_peer(uint32_t) { unavailable("reset_peer"); }
void session::resolve_ghost(uint32_t) {}
void session::set_peer_flag(uint32_t, uint8_t) {}
bool session::get_peer_traffic(uint32_t, traffic_block&, traffic_block&, uint32_t) { return false; }
void session::change_info(const bytes&) { unavailable("change_info"); }
void session::set_own_bits() { unavailable("set_own_bits"); }
void session::set_status_text() { unavailable("set_status_text"); }
void session::confirm_join(const bytes&, uint8_t) { unavailable("confirm_join"); }
void session::enqueue_rim(uint32_t, const bytes&) { unavailable("enqueue_rim"); }
void session::queue_peer_message(uint32_t, const bytes&) { unavailable("queue_peer_message"); }
void session::send_via_server(uint32_t, const bytes&) { unavailable("send_via_server"); }
bool session::is_network(const network*) { return false; }
void session::list_peers(std::set<uint32_t>&) {}
void session::list_networks(std::set<bytes>&) {}
peer* session::get_peer(uint32_t) { return nullptr; }
network* session::get_network(const bytes&) { return nullptr; }
void session::set_network_field(const bytes&, uint32_t) {}
void session::set_peer_field(uint32_t, uint32_t) {}

// The packet path of the adapter belongs to the datagram part of the engine.
void session::on_tap_ip4(uint8_t, const uint8_t*, size_t, peer*) {}
void session::on_tap_ipx(uint8_t, const uint8_t*, size_t, peer*) {}

} // namespace tv
