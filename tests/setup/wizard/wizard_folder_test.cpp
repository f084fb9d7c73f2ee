// The folder page's checks: paths that are refused outright, places that are asked about, and
// places that pass; and the group name.
#include "tests/setup/wizard/wizard_fixture.h"

#include "setup/wizard_folder.h"

namespace tv::test {
namespace {

// Answers as configured, for the places a test cannot make (network, disc, read-only mounts).
class fake_probe final : public folder_probe {
public:
    // Set by the test before the wizard starts; examine hands it out unchanged.
    folder_facts facts;
    int calls = 0;
    // The path is ignored, so the row's folder, such as /mnt/share/tervane, need not exist on the
    // system running the test.
    folder_facts examine(const std::string&) override {
        ++calls;
        return facts;
    }
};

// Two fields choose the expected outcome: an empty reason means the page is left without a
// message, and otherwise refused tells a plain refusal from a question that Yes can pass.
struct folder_row {
    const char* name;
    std::string text;            // the folder typed in
    std::optional<folder_facts> fake; // none: the real system
    QString reason;              // empty: passes without a message
    bool refused;                // a refusal, not a question
};

// Types each row's folder into a fresh wizard and clicks Next with No as the scripted answer. A
// row then passes, is refused however often it is tried, or is asked about and let through by Yes.
TEST(WizardFolder, each_kind_of_folder_gets_its_answer) {
    scratch_folder places;
    write_bytes(places / "a-file", "x");
    fs::create_directories(places.path() / "a-folder");
    // The link points to a folder, yet its row expects the message for an existing file: the link
    // itself counts, not what it leads to.
    fs::create_symlink("/etc", places.path() / "a-link");
    folder_facts network, disc, read_only;
    network.network = true;
    disc.removable = true;
    read_only.read_only = true;
    const QString path_text = "(The folder must be a full path other than '/', without '..')\n";
    // Dots are judged by whole path parts: "new/./tervane" and "a-folder/../../etc" are refused,
    // while "..tervane.." and ".tervane" are ordinary names and pass.
    std::vector<folder_row> rows = {
        {"relative", "opt/tervane", {}, path_text, true},
        {"dot relative", "./tervane", {}, path_text, true},
        {"root", "/", {}, path_text, true},
        {"slashes only", "///", {}, path_text, true},
        {"dot-dot", places / "a-folder/../../etc", {}, path_text, true},
        {"a dot inside", places / "new/./tervane", {}, path_text, true},
        {"a dot at the end", places / "new/tervane/.", {}, path_text, true},
        {"a dot at the end before a slash", places / "new/tervane/./", {}, path_text, true},
        {"empty", "", {}, path_text, true},
        {"a file in its place", places / "a-file", {}, "(Path specifies existing file)\n", false},
        {"a link in its place", places / "a-link", {}, "(Path specifies existing file)\n", false},
        {"an existing folder",
         places / "a-folder",
         {},
         "(Path specifies existing folder)\n",
         false},
        {"a new folder", places / "new/tervane", {}, "", false},
        {"a name with dots that is no dot-dot", places / "new/..tervane..", {}, "", false},
        {"a name that starts with a dot", places / "new/.tervane", {}, "", false},
        {"network", "/mnt/share/tervane", network, "(Cannot install on network drive)\n", false},
        {"disc", "/media/cdrom/tervane", disc, "(Cannot install on CD-ROM drive)\n", false},
        {"no write access", "/srv/ro/tervane", read_only, "(No write access to this folder)\n",
         false},
    };
    for (const folder_row& r : rows) {
        SCOPED_TRACE(r.name);
        // Declared before the bench so that it is destroyed after it: the wizard is given a
        // pointer to this probe.
        fake_probe probe;
        wizard_bench b;
        wizard_options o;
        if (r.fake)
            probe.facts = *r.fake;
        // A null probe selects the real system, so those rows depend on the files made above.
        o.probe = r.fake ? static_cast<folder_probe*>(&probe) : nullptr;
        // The steps of to_folder_page are repeated by hand because it starts the wizard without
        // options, and the probe has to go in through them.
        b.start(o);
        b.wait_for_page(IDD_SETUP_2_INTRO);
        b.next();
        b.find<QCheckBox>(IDC_ACCEPT)->setChecked(true);
        b.next();
        ASSERT_EQ(b.section(), IDD_SETUP_4_FOLDER);
        b.edit("folder")->setText(QString::fromStdString(r.text));
        // Used up only by a question. A refusal is a plain message, for which script_prompts
        // returns true without touching the answers, and the page must stay all the same.
        b.prompts.answers = {false};
        b.next();
        if (r.reason.isEmpty()) {
            EXPECT_TRUE(b.prompts.shown.empty());
            EXPECT_EQ(b.section(), IDD_SETUP_5_WFS);
            continue;
        }
        ASSERT_EQ(b.prompts.shown.size(), 1u);
        const shown_message& m = b.prompts.shown[0];
        EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
        if (r.refused) {
            EXPECT_EQ(m.text, "Specified installation path cannot be used.\n" + r.reason);
            EXPECT_FALSE(m.yes_no);
            // Nothing lets it through: asked again, refused again.
            b.next();
            EXPECT_EQ(b.prompts.shown.size(), 2u);
            EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
            continue;
        }
        EXPECT_EQ(m.text, "Specified installation path appears to be incorrect.\n" + r.reason +
                              "\nWould you like to proceed anyway ?");
        EXPECT_TRUE(m.yes_no);
        EXPECT_EQ(m.icon, msg_icon::question);
        // No keeps the page and forgets; Yes goes on, and the same text is not asked again.
        b.prompts.answers = {true};
        b.next();
        // The No left no trace, so the same text was asked about a second time, which makes two
        // messages.
        EXPECT_EQ(b.prompts.shown.size(), 2u);
        EXPECT_EQ(b.section(), IDD_SETUP_5_WFS);
        b.back();
        b.next();
        // Still two after going back and on again: the accepted text is remembered.
        EXPECT_EQ(b.prompts.shown.size(), 2u);
        EXPECT_EQ(b.section(), IDD_SETUP_5_WFS);
        EXPECT_EQ(b.state.install_folder, r.text);
    }
}

// Yes for one folder must not cover another. The first Next asks about "one" and is answered Yes;
// after Back, "two" is asked about afresh and the No keeps the page. That makes two messages, one
// for each text.
TEST(WizardFolder, a_changed_text_is_checked_again) {
    scratch_folder places;
    fs::create_directories(places.path() / "one");
    fs::create_directories(places.path() / "two");
    wizard_bench b;
    b.to_folder_page();
    b.edit("folder")->setText(QString::fromStdString(places / "one"));
    b.prompts.answers = {true};
    b.next();
    b.back();
    b.edit("folder")->setText(QString::fromStdString(places / "two"));
    b.prompts.answers = {false};
    b.next();
    EXPECT_EQ(b.prompts.shown.size(), 2u);
    EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
}

TEST(WizardFolder, a_blank_group_name_is_refused) {
    for (const char* name : {"   ", "\t\r\n", ""}) {
        wizard_bench b;
        b.to_folder_page();
        b.edit("group")->setText(name);
        b.next();
        EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
        ASSERT_EQ(b.prompts.shown.size(), 1u);
        EXPECT_EQ(b.prompts.shown[0].text, "The specified menu folder name is incorrect\n(The name "
                                           "must contain at least one non-whitespace character)");
        // The refused blanks are cleared away, so the user starts from an empty field.
        EXPECT_TRUE(b.edit("group")->text().isEmpty());
        // A widget has the focus only while its window is active, which a headless run may not
        // grant, so the focus is required only of an active window.
        EXPECT_TRUE(b.edit("group")->hasFocus() || !b.frame->isActiveWindow());
    }
}

// The group names the menu folder: a name that is no folder name of its own is refused on the page
// rather than failing the installation.
TEST(WizardFolder, a_group_name_must_name_one_folder) {
    struct row {
        const char* name;
        bool ok;
    };
    // A part that is "." or ".." is refused wherever it stands, and " .. " shows that the blanks
    // are trimmed before the check. "/" and "//" leave no name at all. Dots within a name are
    // fine, and so is a slash between two real names, as in "Tools/Tervane".
    const row rows[] = {
        {"..", false},         {".", false},           {" .. ", false},
        {"a/../b", false},     {"./Tervane", false},   {"/", false},
        {"//", false},         {"..x", true},          {".Tervane", true},
        {"Tervane 1.0", true}, {" My Tervane ", true}, {"Tools/Tervane", true},
    };
    for (const row& r : rows) {
        // The quotes make blanks around a name visible in a failure's output.
        SCOPED_TRACE(std::string("group \"") + r.name + "\"");
        wizard_bench b;
        b.to_folder_page();
        b.edit("group")->setText(r.name);
        b.next();
        if (r.ok) {
            EXPECT_TRUE(b.prompts.shown.empty());
            EXPECT_EQ(b.section(), IDD_SETUP_5_WFS);
            // The state holds the trimmed name, so " My Tervane " is compared without its outer
            // blanks.
            EXPECT_EQ(b.state.group_name, trim_group_name(r.name));
            continue;
        }
        EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
        ASSERT_EQ(b.prompts.shown.size(), 1u);
        EXPECT_TRUE(b.prompts.shown[0].text.startsWith("The specified menu folder name is incorrect\n"));
        EXPECT_EQ(b.prompts.shown[0].icon, msg_icon::error);
    }
}

// The real probe on this system's own folders.
TEST(WizardFolder, the_system_probe_sees_what_is_there) {
    scratch_folder places;
    write_bytes(places / "f", "x");
    folder_probe& p = system_folder_probe();
    // A regular file counts as other, not as missing or as a folder.
    EXPECT_EQ(p.examine(places / "f").kind, folder_facts::other);
    EXPECT_EQ(p.examine(places.path().string()).kind, folder_facts::folder);
    // The parents are missing as well, and the probe must still answer with neither flag set. A
    // new folder below a writable local place relies on that to pass without a question.
    folder_facts missing = p.examine(places / "no/such/folder");
    EXPECT_EQ(missing.kind, folder_facts::missing);
    EXPECT_FALSE(missing.network);
    EXPECT_FALSE(missing.read_only);
}

} // namespace
} // namespace tv::test
