// A private world for running the adapter tool: a fresh network namespace, a temporary
// TERVANE_ROOT, and a private mount namespace per run whose /etc/group has (or lacks) the group
// tervane, so that nothing of the machine changes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/process_output.h"
#include "tests/engine/tap_netns.h"
#include "tests/support/temp_root.h"

namespace tv::test {

// One interface as `ip -d -j link` shows it.
struct link_view {
    int index = 0;
    bool up = false;
    int mtu = 0;
    std::string mac, alias, addr_gen, kind, tun_type;
    bool persist = false;
    long group = -1; // the TAP's group; -1 when none is set
};

inline std::string tool_bin() { return TV_ADAPTCTL_BIN; }

inline const char* jq_tool() {
    for (const char* p : {"/usr/bin/jq", "/bin/jq"})
        if (::access(p, X_OK) == 0)
            return p;
    return nullptr;
}

class adaptctl_env {
public:
    // with_group: /etc/group of the tool's runs has "tervane" with gid(); else it has none.
    explicit adaptctl_env(bool with_group = true) {
        m_gid = 47100;
        while (::getgrgid(gid_t(m_gid)))
            ++m_gid;
        std::ifstream in("/etc/group");
        std::string line, text;
        while (std::getline(in, line))
            if (line.rfind("tervane:", 0) != 0)
                text += line + "\n";
        if (with_group)
            text += "tervane:x:" + std::to_string(m_gid) + ":\n";
        m_group_file = m_root.path() / "group";
        std::ofstream(m_group_file) << text;
        std::filesystem::create_directories(m_root.path() / "var/log/tervane");
    }

    bool ok() const { return m_ns.ok(); }
    scoped_netns& ns() { return m_ns; }
    const temp_root& root() const { return m_root; }
    long gid() const { return m_gid; }
    std::filesystem::path path(const std::string& rel) const { return m_root.path() / rel; }

    // Runs adaptctl with these words after the program's name, in the namespace; its exit code
    // (-1 when it did not exit normally).
    int run(const std::vector<std::string>& words) { return run_as(0, words); }

    // The same as another user (uid and gid), without any capability.
    int run_as(unsigned uid, const std::vector<std::string>& words) {
        return run_program_as(uid, tool_bin(), words, false);
    }

    // The program at path (the tool, or a copy of it) as that user; with system_dirs_hidden the
    // run sees empty folders in place of the machine's /var/log and /etc/tervane, so that a run
    // that ignores TERVANE_ROOT reads and writes nothing of the machine.
    int run_program_as(unsigned uid, const std::string& program,
                       const std::vector<std::string>& words, bool system_dirs_hidden) {
        std::vector<std::string> args{program};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string group = m_group_file.string();
        pid_t pid = ::fork();
        if (pid == 0) {
            // The calling thread is in the test's network namespace; the child inherits it.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(120);
            if (system_dirs_hidden)
                for (const char* d : {"/var/log", "/etc/tervane", "/etc/systemd/system"})
                    if (::access(d, F_OK) == 0 &&
                        ::mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                        ::_exit(123);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 ||
                             ::setuid(uid_t(uid)) != 0))
                ::_exit(122);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // Every interface of the namespace, by name.
    std::map<std::string, link_view> links() {
        std::map<std::string, link_view> out;
        std::string json;
        auto r = run_process_output({ip_tool(), "-n", m_ns.name(), "-d", "-j", "link", "show"}, {},
                                    20000, 1 << 20, json);
        if (r.how != process_result::exited || r.code != 0)
            return out;
        auto file = m_root.path() / "links.json";
        std::ofstream(file) << json;
        std::string tsv;
        const char* filter =
            R"(.[] | [.ifname, .ifindex, ((.flags // []) | index("UP") != null), .mtu, )"
            R"((.address // ""), (.ifalias // ""), (.inet6_addr_gen_mode // ""), )"
            R"((.linkinfo.info_kind // ""), (.linkinfo.info_data.type // ""), )"
            R"((.linkinfo.info_data.persist // false), (.linkinfo.info_data.group // -1)] | @tsv)";
        r = run_process_output({jq_tool(), "-r", filter, file.string()}, {}, 20000, 1 << 20, tsv);
        if (r.how != process_result::exited || r.code != 0)
            return out;
        std::istringstream lines(tsv);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            std::string x;
            while (std::getline(fields, x, '\t'))
                f.push_back(x);
            if (f.size() != 11)
                continue;
            link_view v;
            v.index = std::stoi(f[1]);
            v.up = f[2] == "true";
            v.mtu = std::stoi(f[3]);
            v.mac = f[4];
            v.alias = f[5];
            v.addr_gen = f[6];
            v.kind = f[7];
            v.tun_type = f[8];
            v.persist = f[9] == "true";
            v.group = std::stol(f[10]);
            out[f[0]] = v;
        }
        return out;
    }

    // A sysfs or procfs file of the namespace, read through a sysfs mounted for it; "" when it
    // cannot be read.
    std::string ns_file(const std::string& path) {
        std::string out;
        auto r = run_process_output({ip_tool(), "netns", "exec", m_ns.name(), "cat", path}, {},
                                    20000, 65536, out);
        if (r.how != process_result::exited || r.code != 0)
            return {};
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string read(const std::string& rel) const {
        std::ifstream in(m_root.path() / rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(m_root.path() / rel, ec));
    }

private:
    temp_root m_root;
    scoped_netns m_ns;
    long m_gid = 0;
    std::filesystem::path m_group_file;
};

// Why these tests cannot run here, or empty.
inline std::string adaptctl_env_unavailable() {
    std::string why = netns_unavailable();
    if (why.empty() && !jq_tool())
        why = "needs jq to read `ip -j` output";
    return why;
}

} // namespace tv::test
