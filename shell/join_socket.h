// The per-user socket over which a second start hands a join request to the running user
// interface, and the file and socket calls both ends need.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tv {

// "$XDG_RUNTIME_DIR/tervane/ui.sock"; empty when XDG_RUNTIME_DIR is not set (then there is no
// endpoint: nothing listens and a sender finds nobody).
std::string join_socket_path();

// The user id this process runs as.
uint32_t own_uid();

// Makes the socket's folder (mode 0700) when it is missing. True when it exists, is a folder
// owned by this user and no other account may enter it (a looser mode of our own is tightened).
bool make_private_folder(const std::string& folder);

// The inode of the file at path (0 when there is none), so a listener removes only its own socket.
uint64_t inode_of(const std::string& path);
// Removes the socket at path when it is still the one with that inode.
void unlink_if_inode(const std::string& path, uint64_t inode);

// Reads at most max_bytes from the start of a regular file. False when it cannot be opened or is
// not a regular file (a FIFO or a device would block or never end); then why says which, for a
// person to read: the system's text for the error, or "not a regular file". A FIFO is never
// opened.
bool read_file_head(const std::string& path, size_t max_bytes, std::string& out, std::string& why);

// Starts a non-blocking connect to the Unix socket at path. Returns the descriptor (non-blocking,
// close-on-exec) or -1 with errno set; EAGAIN means the listener's queue is full: try again.
int join_connect(const std::string& path);
// Reads what is waiting on a non-blocking socket, up to want more bytes, onto buf. 1 when bytes
// came, 0 when none are waiting, -1 when the other end closed or the socket failed.
int join_read(int fd, bytes& buf, size_t want);
// Writes what it can of data from offset done (advanced); false when the socket failed.
bool join_write(int fd, const bytes& data, size_t& done);
// Waits at most ms for fd to become readable (or writable); false on a poll failure.
bool join_poll(int fd, bool for_write, int ms);

} // namespace tv
