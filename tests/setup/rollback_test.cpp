// Rollback and the uninstall record: an installation that stops at any step leaves the whole tree
// (files with their bytes, modes, owners and times, links, folders, the store's hive files) as it
// was before; a committed one is listed in the uninstall record, newest first per group.
#include "foundation/registry.h"
#include "setup/installer_state.h"
#include "setup/payload_builder.h"
#include "setup/rollback.h"
#include "setup/setup_files.h"
#include "setup/setup_registry.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace tv {
namespace {

using test::noise;
using test::read_bytes;
using test::tree_listing;
using test::write_bytes;
namespace fs = std::filesystem;

// Builds a small file tree that already holds a user's files and keys, runs an installation
// against it step by step, then calls RollbackInstall and compares listings of the whole tree. The
// machine class supplies the tree and the setup archive, while install_run owns the InstallerState
// and hands out the steps as closures that share it. The steps depend on their order: the prelude
// prepares the state, and later steps extract from its payload and add to its undo data. Clearing
// the undo's armed flag before RollbackInstall is the commit. The last two tests call the record
// functions directly, without the prelude.
constexpr std::string_view uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tervane";

struct file_view final : payload_source {
    explicit file_view(std::string d) : data(std::move(d)) {}
    uint64_t size() const override { return data.size(); }
    bool read_at(uint64_t off, char* buf, size_t n) const override {
        // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
        // overflow that off + n could have. With 10 bytes of data, offset 8 and n 4, 2 bytes
        // remain and the read is refused whole.
        if (off > data.size() || data.size() - off < n)
            return false;
        // std::string::copy takes the count before the position. It would shorten a read past the
        // end without a word, which the check above rules out.
        data.copy(buf, n, off);
        return true;
    }
    std::string data;
};

// A machine with things in the places an installation writes to: an install folder the user
// already has (an old program, their notes, a link to a file elsewhere), their own start-up entry,
// a machine hive with the vendor key's settings and unrelated keys; no user hive yet.
class machine {
public:
    // The baseline listing has to be taken after this constructor, and after damage_program where
    // that is used, because both write into the tree.
    machine() {
        const fs::path r = m_root.path();
        // getenv's pointer may not survive setenv, so the value is copied first. The flag keeps a
        // variable that was unset apart from one that was set but empty.
        const char* old = std::getenv("TMPDIR");
        m_had_tmp = old != nullptr;
        m_old_tmp = m_had_tmp ? old : "";
        // With TMPDIR inside the tree, temporary files made there and left behind show up as a
        // difference in the listing.
        fs::create_directories(r / "tmp");
        ::setenv("TMPDIR", (r / "tmp").c_str(), 1);

        write_bytes(r / "outside/secret", "do not touch", 0600);
        // Mode 0751 differs from the 0755 that the program files step installs, so a rollback that
        // restores the bytes but not the mode is noticed.
        write_bytes(r / "opt/tervane/tervane", "old program", 0751);
        // 400 days back, so a file that is restored with the current time cannot pass for the
        // original.
        fs::last_write_time(r / "opt/tervane/tervane",
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        write_bytes(r / "opt/tervane/notes.txt", "my notes", 0600);
        // The link has the name of a member that gets installed. Extraction has to replace the
        // link itself; writing through it would change outside/secret.
        fs::create_symlink(r / "outside/secret", r / "opt/tervane/license.txt");
        write_bytes(r / "etc/xdg/autostart/tervane.desktop", "[Desktop Entry]\nName=mine\n", 0640);
        // The applications folder below it is left out on purpose: the program group step then has
        // to create two folders, and both appear in the committed record.
        fs::create_directories(r / "usr/share");
        // The vendor key exists before the run, so rollback has to take out the new values and
        // keep these, including the Peers subkey.
        EXPECT_TRUE(RegWriteStr(reg_root::local_machine, "Software\\Coravell Linkworks\\Tervane",
                                "Profile", "bob"));
        EXPECT_TRUE(RegWriteDword(reg_root::local_machine, "Software\\Coravell Linkworks\\Tervane",
                                  "DriverFlags", 5));
        EXPECT_TRUE(RegWriteStr(reg_root::local_machine,
                                "Software\\Coravell Linkworks\\Tervane\\Peers", "p", "1"));
        EXPECT_TRUE(RegWriteStr(reg_root::local_machine, "Software\\Classes\\.txt", "", "text"));
        EXPECT_TRUE(RegWriteStr(reg_root::local_machine, "Software\\Other", "x", "y"));

        // The setup program: members to install, one of them damaged on request.
        write_bytes(r / "build/tervane", test::text_bytes(300000), 0755);
        write_bytes(r / "build/tervane.key", noise(1100, 4));
        write_bytes(r / "build/license.txt", "licence");
        write_bytes(r / "build/Tervane.desktop", "[Desktop Entry]\nName=Tervane\n");
        write_bytes(r / "build/version", "1.0.0.60\r\n");
        std::string error;
        // The number in each entry is the storage method, 1 for deflated and 0 for stored. The
        // program has to be deflated, since damage_program counts on inflating to fail.
        EXPECT_TRUE(build_payload((r / "TervaneSetup").string(), "",
                                  {{"tervane", (r / "build/tervane").string(), 1},
                                   {"tervane.key", (r / "build/tervane.key").string(), 0},
                                   {"license.txt", (r / "build/license.txt").string(), 1},
                                   {"Tervane.desktop", (r / "build/Tervane.desktop").string(), 1},
                                   {"version", (r / "build/version").string(), 0}},
                                  "", error))
            << error;
        // From here on the members exist only inside TervaneSetup, so a step cannot succeed by
        // finding the source files.
        fs::remove_all(r / "build");
    }
    // TMPDIR belongs to the whole process, so machines must not overlap in time. This body runs
    // before m_root is destroyed, so the variable stops naming the tree first.
    ~machine() {
        if (m_had_tmp)
            ::setenv("TMPDIR", m_old_tmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    fs::path path() const { return m_root.path(); }
    std::string root() const { return m_root.root(); }

    // Overwrites the middle of the deflated program so that inflating it fails part-way (raw
    // deflate has no checksum: only damage that breaks the code itself is noticed).
    void damage_program() {
        payload_location where;
        payload_error err;
        // A failed ASSERT leaves this function but not the test that called it.
        ASSERT_TRUE(locate_payload(root() + "/TervaneSetup", where, err));
        file_view src(read_bytes(path() / "TervaneSetup"));
        payload_member m;
        ASSERT_TRUE(payload_find(src, where.start, where.length, "tervane", m, err));
        std::string bytes = src.data;
        // Overwrites 64 bytes from the middle of the packed data: with a stored size of 1000,
        // those at 500 to 563 after data_offset. The member needs at least 127 stored bytes to
        // keep this inside it. The file's length and the record's fields stay as they were, so the
        // archive is still found and walked.
        for (size_t i = 0; i < 64; ++i)
            bytes[m.data_offset + m.stored_size / 2 + i] = '\xff';
        write_bytes(path() / "TervaneSetup", bytes, 0755);
    }

private:
    test::temp_root m_root;
    bool m_had_tmp = false;
    std::string m_old_tmp;
};

// The steps of a small new installation over the library, in the order an installation takes.
struct install_run {
    InstallerState state;
    // Counts the calls of the remove_net_adapter callback, so that tests can tell whether rollback
    // asked for the adapter's removal.
    int adapter_removals = 0;

    // Nothing runs until a closure is called. The closures hold this, so the install_run must stay
    // in place while they are used; the paths are copied. The tests rely on the positions: index 2
    // is the program files step and index 8 the adapter step.
    std::vector<std::pair<const char*, std::function<bool()>>> steps(const machine& m) {
        const std::string root = m.root();
        const std::string dir = root + "/opt/tervane";
        return {
            {"prelude", [this, root] {
                 state.setup_file = root + "/TervaneSetup";
                 // The increment does the counting, and the comparison makes the callback report
                 // success.
                 state.remove_net_adapter = [this] { return ++adapter_removals > 0; };
                 return CheckPackage(state) && InitInstaller(state);
             }},
            {"install folder",
             [this, dir] { return CreateFolder(dir, &state.undo.folders); }},
            {"program files",
             [this, dir] {
                 const std::pair<const char*, unsigned> files[] = {
                     {"tervane", 0755}, {"tervane.key", 0600}, {"license.txt", 0644}};
                 for (const auto& [name, mode] : files) {
                     const std::string path = dir + "/" + name;
                     // Recording comes before extracting, while the old file is still there to be
                     // saved. A failure returns at once and leaves the members already replaced
                     // for rollback to undo.
                     if (!state.undo.record_file(path) ||
                         !ExtractFile(state.payload, name, dir, true, mode))
                         return false;
                 }
                 return true;
             }},
            {"program group",
             [this, root] {
                 const std::string group = root + "/usr/share/applications/Tervane";
                 // CreateFolder adds the folders it makes to the undo list. The desktop file goes
                 // through protect_file, not record_file: rollback covers it, but the uninstall
                 // record lists the folder and not the file.
                 return CreateFolder(group, &state.undo.folders) &&
                        state.undo.protect_file(group + "/Tervane.desktop") &&
                        ExtractFile(state.payload, "Tervane.desktop", group, true);
             }},
            {"start-up entry",
             [this, root] {
                 const std::string link = root + "/etc/xdg/autostart/tervane.desktop";
                 // The false makes the last path the name of the target file, where true takes it
                 // as a folder and keeps the member's name.
                 return state.undo.record_file(link) &&
                        ExtractFile(state.payload, "Tervane.desktop", link, false);
             }},
            {"file type keys",
             [this] {
                 // Both keys are recorded before the first write, so the undo data knows their
                 // state from before the run.
                 return state.undo.record_key(setup_hive::hkcr, ".tervane") &&
                        state.undo.record_key(setup_hive::hkcr, "Tervane") &&
                        SetupRegWriteStr(setup_hive::hkcr, ".tervane", "", "Tervane") &&
                        SetupRegWriteStr(setup_hive::hkcr, "Tervane", "", "Tervane by Brantel, Inc.") &&
                        SetupRegWriteStr(setup_hive::hkcr, ".tervane", "Content Type",
                                         "application/tervane");
             }},
            {"vendor and uninstall keys",
             [this, dir] {
                 return state.undo.record_key(setup_hive::hklm, std::string(setup_vendor_key)) &&
                        SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, "Version",
                                         state.package_version) &&
                        SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, "LocationW", dir) &&
                        state.undo.record_key(setup_hive::hklm, std::string(uninstall_key)) &&
                        SetupRegWriteStr(setup_hive::hklm, uninstall_key, "UninstallString",
                                         dir + "/uninstall");
             }},
            {"user key",
             [this] {
                 // There is no user hive yet, so this write brings one into being, and rollback
                 // has to remove it again.
                 return state.undo.record_key(setup_hive::hkcu, std::string(setup_vendor_key)) &&
                        SetupRegWriteStr(setup_hive::hkcu, setup_vendor_key, "Status", "");
             }},
            {"adapter",
             [this] {
                 // The step only notes the id. Its presence is what makes an uncommitted rollback
                 // call remove_net_adapter.
                 state.undo.hardware_id = "tervane";
                 return true;
             }},
            {"uninstall record", [this] { return WriteUninstallData(state); }},
        };
    }
};

TEST(rollback, a_run_stopped_after_any_step_leaves_the_tree_as_it_was) {
    // Counting happens inside a lambda so that its machine is gone, and TMPDIR restored, before
    // the loop makes the next one.
    const size_t step_count = [] {
        machine m;
        install_run run;
        return run.steps(m).size();
    }();
    // The bound is inclusive. With ten steps there are eleven rounds: stop 0 rolls back a state
    // whose prelude never ran, and stop 10 runs every step but does not commit.
    for (size_t stop = 0; stop <= step_count; ++stop) {
        machine m;
        const std::string before = tree_listing(m.path());
        install_run run;
        auto steps = run.steps(m);
        SCOPED_TRACE(stop < steps.size() ? std::string("stopped before: ") + steps[stop].first
                                         : std::string("all steps, no commit"));
        for (size_t i = 0; i < stop; ++i)
            ASSERT_TRUE(steps[i].second()) << steps[i].first;
        if (stop > 2) { // the old program was replaced before the rollback
            ASSERT_NE(read_bytes(m.path() / "opt/tervane/tervane"), "old program");
        }
        RollbackInstall(run.state);
        EXPECT_EQ(tree_listing(m.path()), before);
        // Stop 8 runs the steps 0 to 7 and expects no removal; stop 9 also runs the adapter step
        // at index 8 and expects exactly one.
        EXPECT_EQ(run.adapter_removals, stop > 8 ? 1 : 0);
        EXPECT_TRUE(test::same_bytes(read_bytes(m.path() / "outside/secret"), "do not touch"));
    }
}

TEST(rollback, a_program_file_that_fails_part_way_is_undone_with_the_rest) {
    machine m;
    m.damage_program();
    // Taken after the damage, so the altered TervaneSetup is part of the expected tree.
    const std::string before = tree_listing(m.path());
    install_run run;
    auto steps = run.steps(m);
    ASSERT_TRUE(steps[0].second());
    ASSERT_TRUE(steps[1].second());
    // The program is the first member of this step, so its failure ends the step before the key
    // and the licence are touched.
    EXPECT_FALSE(steps[2].second());
    // Checked before the rollback: a failed extraction must itself leave the old file in place.
    EXPECT_TRUE(test::same_bytes(read_bytes(m.path() / "opt/tervane/tervane"), "old program"));
    RollbackInstall(run.state);
    EXPECT_EQ(tree_listing(m.path()), before);
}

TEST(rollback, a_committed_installation_stays_and_its_record_lists_it_newest_first) {
    machine m;
    install_run run;
    for (auto& [name, step] : run.steps(m))
        ASSERT_TRUE(step()) << name;
    // RollbackInstall is still called after this, because it also removes the temporary folder;
    // with armed cleared it leaves the installed files and keys alone.
    run.state.undo.armed = false; // the commit
    const std::string temp = run.state.temp_folder;
    RollbackInstall(run.state);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(run.adapter_removals, 0);
    EXPECT_TRUE(test::same_bytes(read_bytes(m.path() / "opt/tervane/notes.txt"), "my notes"));
    const std::string r = m.root();
    // The groups come as driver, files, folders and keys. Among the files, uninstall.dat is first
    // because it was recorded last. The install folder is missing because it existed before the
    // run. Keys created as parents on the way end in a backslash, unlike the keys recorded by
    // name.
    EXPECT_EQ(read_bytes(m.path() / "opt/tervane/uninstall.dat"),
              "driver, tervane\n"
              "file, " + r + "/opt/tervane/uninstall.dat\n"
              "file, " + r + "/etc/xdg/autostart/tervane.desktop\n"
              "file, " + r + "/opt/tervane/license.txt\n"
              "file, " + r + "/opt/tervane/tervane.key\n"
              "file, " + r + "/opt/tervane/tervane\n"
              "folder, " + r + "/usr/share/applications/Tervane\n"
              "folder, " + r + "/usr/share/applications\n"
              "regkey, HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tervane\n"
              // The keys the run made on the way to it (the vendor's key was there).
              "regkey, HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\\n"
              "regkey, HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\\n"
              "regkey, HKLM\\Software\\Microsoft\\Windows\\\n"
              "regkey, HKLM\\Software\\Microsoft\\\n"
              "regkey, HKLM\\Software\\Coravell Linkworks\\Tervane\n"
              "regkey, HKCU\\Software\\Coravell Linkworks\\Tervane\n"
              "regkey, HKCU\\Software\\Coravell Linkworks\\\n"
              "regkey, HKCU\\Software\\\n"
              "regkey, HKCR\\Tervane\n"
              "regkey, HKCR\\.tervane\n");
    // The vendor key keeps the user's settings beside the new values.
    std::string profile;
    EXPECT_TRUE(SetupRegReadStr(setup_hive::hklm, setup_vendor_key, "Profile", profile));
    EXPECT_EQ(profile, "bob");
}

TEST(uninstall_record, is_replaced_whole_and_appended_to_whole) {
    machine m;
    InstallerState state;
    state.install_folder = m.root() + "/opt/tervane";
    // Set by hand because the prelude does not run here; the undo data needs a place for its
    // backups.
    state.undo.set_backup_folder(m.root() + "/tmp/undo");
    const fs::path record = m.path() / "opt/tervane/uninstall.dat";
    // Appending needs an existing record: without one the call fails and creates no file.
    EXPECT_FALSE(AppendUninstallData(state, "file, x\n"));
    EXPECT_FALSE(fs::exists(record));

    // A reader holding the old record (a second name of the same file) keeps reading it whole.
    write_bytes(record, "driver, \nfile, old\n");
    // Both names share one file, so writing in place would change reader-view too. It stays the
    // same only if the new record is a new file put under the old name.
    fs::create_hard_link(record, m.path() / "reader-view");
    const std::string listed = m.root() + "/opt/tervane/listed";
    state.undo.files = {listed};
    state.undo.hardware_id = "tervane";
    ASSERT_TRUE(WriteUninstallData(state));
    EXPECT_TRUE(test::same_bytes(read_bytes(m.path() / "reader-view"), "driver, \nfile, old\n"));
    const std::string written = read_bytes(record);
    // The record's own path comes before the listed file, since WriteUninstallData adds it last
    // and the newest entry leads.
    EXPECT_EQ(written, "driver, tervane\nfile, " + record.string() + "\nfile, " + listed + "\n");

    // After the replacement reader-view still names the old file, so it is linked afresh to the
    // current record before the append is tested in the same way.
    fs::remove(m.path() / "reader-view");
    fs::create_hard_link(record, m.path() / "reader-view");
    ASSERT_TRUE(AppendUninstallData(state, "file, /b\n"));
    EXPECT_TRUE(test::same_bytes(read_bytes(m.path() / "reader-view"), written));
    EXPECT_TRUE(test::same_bytes(read_bytes(record), written + "file, /b\n"));
    for (const auto& e : fs::directory_iterator(m.path() / "opt/tervane"))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);

    // Rolled back, the record that was there before comes back.
    RollbackInstall(state);
    // Rollback goes back to the state before the first write, so it undoes the append and the
    // replacement together.
    EXPECT_TRUE(test::same_bytes(read_bytes(record), "driver, \nfile, old\n"));
}

TEST(uninstall_record, is_not_written_through_a_link) {
    machine m;
    InstallerState state;
    state.install_folder = m.root() + "/opt/linked";
    state.undo.set_backup_folder(m.root() + "/tmp/undo");
    // The install folder itself is the link here, so a record written by plain path would land in
    // the outside folder.
    fs::create_directory_symlink(m.path() / "outside", m.path() / "opt/linked");
    const std::string outside = tree_listing(m.path() / "outside");
    EXPECT_FALSE(WriteUninstallData(state));
    // The whole listing is compared, so a leftover temporary file would fail the test just as a
    // finished record would.
    EXPECT_EQ(tree_listing(m.path() / "outside"), outside);
}

} // namespace
} // namespace tv
