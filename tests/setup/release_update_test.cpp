// The update as a release makes it: this build's setup program, carrying the programs and the
// version number the build packs, run with -quiet over an installation of that same release whose
// client runs as a service. Nothing of the installation may change: not the service, not the
// uninstall record, not the client's log.
#include "setup/payload.h"
#include "setup/payload_builder.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "tests/setup/install_fixture.h"

#include <gtest/gtest.h>

#include <regex>

#if defined(TV_SETUP_IMAGE) && defined(TV_PAYLOAD_MANIFEST)

namespace tv {
namespace {

using namespace test;

// The build's payload and the members a release brings from outside (the server's key, the
// licence and the font), appended to the build's setup program; the version the build packs.
bool release_setup(const fs::path& folder, const fs::path& out, std::string& version) {
    std::vector<payload_input> members;
    std::string error;
    if (!read_payload_manifest(read_bytes(TV_PAYLOAD_MANIFEST), folder.string(), members, error)) {
        ADD_FAILURE() << TV_PAYLOAD_MANIFEST << ": " << error;
        return false;
    }
    write_bytes(folder / "tervane.key", noise(270, 5));
    write_bytes(folder / "license.txt", "the licence of the release\n");
    write_bytes(folder / "tervane.ttf", noise(3000, 6));
    members.push_back({"tervane.key", (folder / "tervane.key").string(), payload_stored});
    members.push_back({"license.txt", (folder / "license.txt").string(), payload_deflated});
    members.push_back({"tervane.ttf", (folder / "tervane.ttf").string(), payload_deflated});
    for (const payload_input& m : members)
        if (m.name == "version")
            version = read_bytes(m.path);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    if (!build_payload(out.string(), TV_SETUP_IMAGE, members, "", error)) {
        ADD_FAILURE() << error;
        return false;
    }
    ::chmod(out.c_str(), 0755);
    return !version.empty();
}

// The root's listing without modification times (an update writes its programs anew, with the
// same bytes) and without the setup's run lock, which holds the pid of the last run.
std::string without_times(const std::string& listing) {
    static const std::regex mtime(" mtime=[0-9.]+");
    std::istringstream in(listing);
    std::string l, out;
    while (std::getline(in, l))
        if (l.rfind("run/tervane-setup.lock ", 0) != 0)
            out += std::regex_replace(l, mtime, "") + "\n";
    return out;
}

TEST(release_update, an_update_to_the_same_release_keeps_the_service_the_record_and_the_log) {
    if (std::string why = netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    scoped_netns ns;
    ASSERT_TRUE(ns.ok());
    scratch_folder scratch;
    install_machine m;
    ASSERT_TRUE(m.ok());
    std::string version;
    ASSERT_TRUE(release_setup(scratch.path(), m.path() / "TervaneSetup", version));
    {
        InstallerState st;
        ASSERT_TRUE(m.prelude(st));
        ASSERT_FALSE(st.update_mode);
        ASSERT_TRUE(PerformNewInstall(st));
        RollbackInstall(st);
    }
    // The client switched to service mode (its unit, enabled at boot) and wrote its log.
    const fs::path units = m.path() / "etc/systemd/system";
    const fs::path unit = units / "tervane.service";
    const fs::path wanted = units / "multi-user.target.wants/tervane.service";
    write_bytes(unit, "[Unit]\nDescription=Tervane\n\n[Service]\nType=notify\nExecStart=" +
                          m.dir() + "/tervane -service\n\n[Install]\nWantedBy=multi-user.target\n");
    fs::create_directories(wanted.parent_path());
    fs::create_symlink("/etc/systemd/system/tervane.service", wanted);
    const fs::path log = fs::path(m.dir()) / "tervane.log";
    write_bytes(log, "a line of the client's log\n", 0600);
    const std::string record = read_bytes(m.dir() + "/uninstall.dat");
    const std::string before = without_times(m.listing());
    // Qt's runtime folder, outside the root.
    const fs::path runtime = fs::path(scratch.path()) / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("update " + std::to_string(run));
        std::string out;
        EXPECT_EQ(run_program({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen",
                               "XDG_RUNTIME_DIR=" + runtime.string(),
                               (m.path() / "TervaneSetup").string(), "-quiet"},
                              out),
                  0)
            << out;
        const std::string from_to = "performing update from " + version + " to " + version;
        EXPECT_NE(out.find(from_to), std::string::npos) << out;
        EXPECT_TRUE(fs::is_regular_file(unit)) << out;
        EXPECT_TRUE(fs::is_symlink(wanted));
        EXPECT_EQ(read_bytes(m.dir() + "/uninstall.dat"), record);
        EXPECT_EQ(read_bytes(log), "a line of the client's log\n");
        EXPECT_EQ(without_times(m.listing()), before);
    }
}

} // namespace
} // namespace tv

#endif
