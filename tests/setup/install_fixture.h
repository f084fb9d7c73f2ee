// A throwaway machine for whole installations: a TERVANE_ROOT with the system files an
// installation reads (the group database, an existing MIME database and menu), the user's folders,
// a network namespace for the adapter, and a setup program whose payload carries the real adapter
// tool and uninstaller and the stand-in client.
#pragma once

#include "foundation/paths.h"
#include "foundation/reg_hive.h"
#include "setup/installer_state.h"
#include "setup/payload_builder.h"
#include "setup/rollback.h"
#include "tests/engine/tap_netns.h"
#include "tests/setup/client_fixture.h"
#include "tests/support/temp_root.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>

namespace tv::test {

class install_machine {
public:
    explicit install_machine(const std::string& version = "1.0.0.60",
                             const std::string& tool = TV_ADAPTCTL_BIN)
        : m_home("HOME", (m_root.path() / "home").c_str()),
          m_tmp("TMPDIR", (m_root.path() / "tmp").c_str()),
          m_data("XDG_DESKTOP_DIR", nullptr) {
        const fs::path r = m_root.path();
        fs::create_directories(r / "tmp");
        fs::create_directories(r / "home/.config");
        fs::create_directories(r / "reports");
        ::chmod((r / "reports").c_str(), 0777);
        // The machine's groups, without a group of the client's name.
        std::ifstream in("/etc/group");
        std::string line, groups;
        while (std::getline(in, line))
            if (line.rfind("tervane:", 0) != 0)
                groups += line + "\n";
        write_bytes(r / "etc/group", groups);
        // An existing MIME database and menu entry of another program.
        write_bytes(r / "usr/share/mime/packages/other.xml",
                    "<?xml version=\"1.0\"?>\n<mime-info "
                    "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                    "  <mime-type type=\"application/x-other\"><glob pattern=\"*.other\"/></mime-type>\n"
                    "</mime-info>\n");
        std::string out;
        run_program({"update-mime-database", (r / "usr/share/mime").string()}, out);
        write_bytes(r / "usr/share/applications/other.desktop",
                    "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n");
        // The user's own settings, with no line end after the last one.
        write_bytes(r / "home/.config/Tervane/tervane.ini", "AutoLogin 1", 0600);

        const std::string setup = setup_program(version, tool);
        std::error_code ec;
        m_ok = !setup.empty() && fs::copy_file(setup, r / "TervaneSetup", ec);
        EXPECT_TRUE(m_ok) << ec.message();
    }

    bool ok() const { return m_ok; }
    fs::path path() const { return m_root.path(); }
    std::string root() const { return m_root.root(); }
    std::string dir() const { return root() + "/opt/tervane"; }

    // The prelude of a run, as the wizard's first page does it.
    bool prelude(InstallerState& st) {
        st.setup_file = root() + "/TervaneSetup";
        st.install_folder = dir();
        return CheckPackage(st) && InitInstaller(st);
    }

    // Every entry of the root that an installation may change, as tree_listing shows it, without
    // the test's own folders.
    std::string listing() const {
        std::string all = tree_listing(m_root.path()), out;
        std::istringstream in(all);
        std::string l;
        while (std::getline(in, l))
            if (l.rfind("reports", 0) != 0 && l.rfind("TervaneSetup", 0) != 0 && l.rfind("tmp ", 0) != 0)
                out += l + "\n";
        return out;
    }

private:
    // The setup program of a version and adapter tool, built once per test program: deflating the
    // programs at level 9 took most of a machine's making, and the tests that install again and
    // again (a failure at every step) make dozens. Empty when the build failed.
    static std::string setup_program(const std::string& version, const std::string& tool) {
        // Not under TMPDIR, which each machine points into its own root.
        static const struct built_folder {
            fs::path path = fs::path("/tmp") / ("tvt-setup-programs-" + std::to_string(::getpid()));
            ~built_folder() {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } built;
        static std::map<std::pair<std::string, std::string>, std::string> made;
        auto it = made.find({version, tool});
        if (it != made.end())
            return it->second;
        const fs::path d = built.path / std::to_string(made.size());
        fs::create_directories(d);
        write_bytes(d / "version", version + "\r\n");
        write_bytes(d / "tervane.key", noise(270, 3));
        write_bytes(d / "text", "a text file of the installation\n");
        std::string error;
        const bool ok = build_payload((d / "TervaneSetup").string(), "",
                                      {{"version", (d / "version").string(), 0},
                                       {"tervane", TV_FAKE_CLIENT_BIN, 1},
                                       {"tervane.key", (d / "tervane.key").string(), 0},
                                       {"uninstall", TV_UNINSTALL_BIN, 1},
                                       {"uninstall.lng", (d / "text").string(), 1},
                                       {"license.txt", (d / "text").string(), 1},
                                       {"tervane.ttf", (d / "text").string(), 1},
                                       {"tervane.lng", (d / "text").string(), 1},
                                       {"tervane.png", TV_ICON_PNG, 0},
                                       {"tervane.svg", TV_ICON_SVG, 1},
                                       {"adaptctl-amd64", tool, 1},
                                       {"tervane-amd64.sys", tool, 1},
                                       {"tervane-amd64.inf", (d / "text").string(), 1}},
                                      "", error);
        EXPECT_TRUE(ok) << error;
        return made[{version, tool}] = ok ? (d / "TervaneSetup").string() : std::string();
    }

    temp_root m_root;
    scoped_env m_home, m_tmp, m_data;
    bool m_ok = false;
};

// Every key and value of a hive file, one line each, names in lower case (the store compares them
// so) and data in hex; a missing file is an empty store, a damaged one shows as "damaged".
inline std::string store_dump(const fs::path& hive_file) {
    if (!fs::exists(hive_file))
        return std::string();
    reg_hive hive;
    int bad = 0;
    if (!hive.from_text(read_bytes(hive_file), bad) || bad != 0)
        return "damaged\n";
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    std::vector<std::string> lines;
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        const std::string key = todo.back();
        todo.pop_back();
        if (!key.empty())
            lines.push_back("[" + lower(key) + "]");
        std::vector<reg_value> values;
        hive.values(key, values);
        for (const reg_value& v : values) {
            std::string hex;
            for (uint8_t b : v.data) {
                hex += "0123456789abcdef"[b >> 4];
                hex += "0123456789abcdef"[b & 15];
            }
            lines.push_back("[" + lower(key) + "] " + lower(v.name) + " " + std::to_string(v.type) +
                            " " + hex);
        }
        std::vector<std::string> sub;
        hive.subkeys(key, sub);
        for (const std::string& k : sub)
            todo.push_back(key.empty() ? k : key + "\\" + k);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// The TAP interfaces of the namespace that carry the adapter's mark, as "name alias" lines.
inline std::string marked_taps() {
    std::string out;
    auto r = run_process_output({ip_tool(), "-d", "-o", "link", "show"}, {}, 20000, 1 << 20, out);
    if (r.how != process_result::exited || r.code != 0)
        return "?";
    std::istringstream in(out);
    std::string line, found;
    while (std::getline(in, line)) {
        if (line.find("tun type tap") == std::string::npos || line.find("alias tervane") == std::string::npos)
            continue;
        size_t a = line.find(": ") + 2;
        found += line.substr(a, line.find(':', a) - a) + "\n";
    }
    return found;
}

} // namespace tv::test
