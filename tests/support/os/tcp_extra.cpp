// More loopback socket helpers for transport tests.
#include "tests/support/tcp_extra.h"

#include "foundation/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace tv::test {

void close_with_reset(unique_fd& fd) {
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

std::string read_all_now(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buf, size_t(n));
    }
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

namespace {

// The socket inodes of the listening TCP sockets on the port, IPv4 and IPv6, in this namespace.
std::set<unsigned long> listening_inodes(uint16_t port) {
    std::set<unsigned long> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                  inode))
                continue;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || inode == 0)
                continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                out.insert(inode);
        }
    }
    return out;
}

bool holds_socket(int pid, const std::set<unsigned long>& inodes) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        unsigned long inode = 0;
        if (!lec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode))
            return true;
    }
    return false;
}

// The processes below pid (a server may listen from a child it started).
std::vector<int> descendants(int pid) {
    std::map<int, std::vector<int>> children;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            children[ppid].push_back(std::atoi(name.c_str()));
    }
    std::vector<int> out, todo{pid};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        for (int c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// True when the server or a process it started holds a listening socket on the port. A connect
// alone is no proof: another program may listen on the port picked for the server, and a connect
// to a free port of the ephemeral range can reach itself (simultaneous open).
bool server_listens(uint16_t port, int pid) {
    const std::set<unsigned long> inodes = listening_inodes(port);
    if (inodes.empty())
        return false;
    if (holds_socket(pid, inodes))
        return true;
    for (int c : descendants(pid))
        if (holds_socket(c, inodes))
            return true;
    return false;
}

} // namespace

bool wait_listening(uint16_t port, child_process& server, int& exit_code) {
    exit_code = 0;
    for (;;) {
        if (server.running() && server_listens(port, server.pid()))
            return true;
        if (server.ended(exit_code))
            return false;
        ::usleep(20 * 1000);
    }
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        if (d.empty())
            continue;
        std::string full = d + "/" + name;
        if (::access(full.c_str(), X_OK) == 0)
            return full;
    }
    return {};
}

} // namespace tv::test
