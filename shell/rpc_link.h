// The user interface's side of opening the service link: connect, make sure the other end is the
// service, greet and read the answer; rpc_client runs the handshake over the open link.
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
// anything, greets and reads the answer, all within limit_ms (a service whose queue of new
// connections stays full till then gives no_answer). On ok, fd holds the connection, positioned
// behind the answer byte.
link_result rpc_open_link(const std::string& path, const std::set<uint32_t>& trusted_uids,
                          uint64_t limit_ms, unique_fd& fd);

// The user ids a user interface trusts as the service: root and the owner of the profile folder.
std::set<uint32_t> trusted_service_uids(const std::string& profile_folder);

} // namespace tv
