// The socket calls of the service link: the listening socket in the run directory, accepting,
// the connecting user's id, single-byte greeting reads and writes, and user-name look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tv {

// Mode and owner given to the listening socket.
struct socket_access {
    uint32_t mode = 0660;
    std::optional<uint32_t> uid, gid; // unset: left as made (gid: group "tervane" when it exists)
};

// The access of the file at path (its permission bits, owner and group); nullopt when it cannot be
// read.
std::optional<socket_access> access_of_file(const std::string& path);
// The default: 0660, owner root, group "tervane" when that group exists.
socket_access default_socket_access();

// Binds a Unix stream socket in a private folder beside path, gives it the access, and renames it
// to path (replacing an old socket there); returns the listening descriptor (non-blocking,
// close-on-exec) or -1, with the failure logged.
int rpc_listen(const std::string& path, const socket_access& a);
// Removes the socket at path.
void rpc_unlink(const std::string& path);
// Accepts one connection (non-blocking, close-on-exec); -1 when none is waiting or on failure.
// out_of_descriptors is set when a connection waits but no descriptor is left to take it.
int rpc_accept(int listen_fd, bool* out_of_descriptors = nullptr);
// The user id of the process at the other end of a connected Unix socket.
std::optional<uint32_t> rpc_peer_uid(int fd);
// Reads one byte without waiting: 1 read, 0 nothing yet, -1 closed or failed.
int rpc_read_byte(int fd, uint8_t& b);
// Writes one byte without waiting; false when it could not be written.
bool rpc_write_byte(int fd, uint8_t b);
// Connects to the socket at path without waiting (the descriptor is non-blocking); -1 on failure
// with errno, EAGAIN when the listener's queue of connections is full.
int rpc_connect(const std::string& path);
// The user id of an account name; nullopt when no account has that name.
std::optional<uint32_t> uid_of_user(const std::string& name);
// The owner of a file or folder; nullopt when it cannot be read.
std::optional<uint32_t> owner_of_path(const std::string& path);

} // namespace tv
