// Unix stream sockets of the service link.
#include "shell/rpc_socket.h"

#include "foundation/fd.h"
#include "foundation/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tv {

namespace {

// Opens, accepts and connects Unix stream sockets, and answers who owns a path or sits at the
// other end. rpc_listen builds its socket under a temporary name and renames it into place, with
// the mode and owner taken from a socket_access. Descriptors are returned raw and belong to the
// caller; until then a unique_fd closes them on failure. Both address users go through this
// helper, which refuses a path that leaves no room for the closing zero.
bool fill_address(const std::string& path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// "/run/a.sock" gives "/run" and "a.sock" gives "."; "/a.sock" gives an empty string, which still
// works because the caller appends "/.rpc-XXXXXX".
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

// Keeps only the permission bits, so the result can go to chmod as it is.
std::optional<socket_access> access_of_file(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return std::nullopt;
    socket_access a;
    a.mode = st.st_mode & 0777;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    return a;
}

socket_access default_socket_access() {
    socket_access a;
    a.mode = 0660;
    a.uid = 0;
    // Without that group gid stays unset, and rpc_listen then leaves the socket's group alone.
    if (group* g = getgrnam("tervane"); g != nullptr)
        a.gid = g->gr_gid;
    return a;
}

// The socket is bound in a fresh folder that only this user can enter, and reaches path when its
// mode is set and it is already listening. No client can therefore connect under the default mode
// or find a socket that does not listen yet.
int rpc_listen(const std::string& path, const socket_access& a) {
    sockaddr_un addr{};
    std::string stage_dir = parent_of(path) + "/.rpc-XXXXXX";
    std::vector<char> tmpl(stage_dir.begin(), stage_dir.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr) {
        log_printf("rpc: mkdtemp(%s) %d\n", stage_dir.c_str(), errno);
        return -1;
    }
    std::string stage(tmpl.data());
    std::string staged = stage + "/s";
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The length limit applies to the staged name, which is the parent folder plus 14 characters,
    // and not to path itself.
    bool ok = fd && fill_address(staged, addr) &&
              bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Comes before the chown, since a file given to another user may no longer be ours to chmod.
    if (ok && chmod(staged.c_str(), a.mode) != 0)
        ok = false;
    if (ok && (a.uid || a.gid) &&
        chown(staged.c_str(), a.uid ? *a.uid : uid_t(-1), a.gid ? *a.gid : gid_t(-1)) != 0) {
        // Without the right to give the socket away it keeps this process's owner; the mode
        // still limits who may connect.
        log_printf("rpc: chown(%s) %d\n", staged.c_str(), errno);
    }
    if (ok && listen(fd.get(), 16) != 0)
        ok = false;
    // The rename replaces an old socket file in one step, so path is not missing in between.
    if (ok && rename(staged.c_str(), path.c_str()) != 0)
        ok = false;
    // Saved for the log, because the clean-up changes errno: after a successful rename the unlink
    // finds nothing.
    int err = errno;
    unlink(staged.c_str());
    rmdir(stage.c_str());
    if (!ok) {
        log_printf("rpc: listen(%s) %d\n", path.c_str(), err);
        return -1;
    }
    return fd.release();
}

void rpc_unlink(const std::string& path) {
    if (!path.empty())
        unlink(path.c_str());
}

// A negative result also covers an empty queue; the flag singles out a shortage, where the
// connection may still be waiting.
int rpc_accept(int listen_fd, bool* out_of_descriptors) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (out_of_descriptors != nullptr)
        *out_of_descriptors =
            fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    return fd;
}

// The kernel recorded these credentials when the peer connected or, seen from the client, when the
// listener called listen, so the peer cannot state them itself.
std::optional<uint32_t> rpc_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

// Gives 1 for a byte, 0 when none is waiting and -1 when the link closed or failed.
int rpc_read_byte(int fd, uint8_t& b) {
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    if (n == 1)
        return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

// Does not wait or retry, so a full buffer counts as a failure too.
bool rpc_write_byte(int fd, uint8_t b) { return send(fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1; }

int rpc_connect(const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A blocking connect to a listener whose queue is full would wait until it accepts, for ever
    // if it never does: the caller decides how long to try again.
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd.release();
}

// A return of 0 with a null res means that no such user exists, so both are checked.
std::optional<uint32_t> uid_of_user(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    if (name.empty() || getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 ||
        res == nullptr)
        return std::nullopt;
    return pw.pw_uid;
}

std::optional<uint32_t> owner_of_path(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

} // namespace tv
