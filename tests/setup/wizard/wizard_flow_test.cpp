// The wizard's course, driven headless: a new installation from the first page to Finish, the
// pages that appear or not, the agreement's bounds, the update with and without questions, and
// the failures of the check.
#include "tests/setup/wizard/wizard_fixture.h"

#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QTest>

namespace tv::test {
namespace {

// Walks the course with the real page code while the bench stands in for the work: new_install
// only reports steps 0 to 10 and returns true, and launches and reboots are merely counted. The
// folder, group and option choices made on the way are compared with the state at the end.
TEST(WizardFlow, a_new_installation_runs_from_the_check_to_finish) {
    wizard_bench b;
    b.start();
    b.wait_for_page(IDD_SETUP_2_INTRO);
    // The check has ended: the normal frame with its buttons, no notice page on this system.
    EXPECT_FALSE(b.frame->fill_layout());
    // The window carries the application's icon:
    EXPECT_FALSE(b.frame->windowIcon().isNull());
    // The same picture the setup installs in the icon theme.
    const QImage installed(QString(TV_INSTALL_LNG).replace("install.lng", "icons/tervane-48.png"));
    // An assertion that stops the test, because a picture that did not load leaves nothing to
    // compare the window icon with.
    ASSERT_FALSE(installed.isNull());
    // QImage compares unequal when the formats differ, even for the same picture, so both sides
    // are converted to one format first.
    EXPECT_EQ(b.frame->windowIcon().pixmap(48).toImage().convertToFormat(
                  QImage::Format_ARGB32_Premultiplied),
              installed.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    EXPECT_TRUE(b.frame->isVisible());
    EXPECT_FALSE(b.frame->page(page_check)->isVisible());
    // The hidden check page must still sit inside the frame: a page left without that parent would
    // be a window of its own.
    EXPECT_EQ(b.frame->page(page_check)->parentWidget()->window(), b.frame.get());
    // The frame holds more pages than the label counts: 8 pages here against 4 steps. Other tests
    // reach the done page as page_count() - 2, index 6, so a page added behind it would break
    // them.
    EXPECT_EQ(b.frame->page_count(), 8);
    EXPECT_EQ(b.frame->step_label()->text(), "Step 1 / 4");
    EXPECT_TRUE(b.frame->next_button()->isEnabled());
    EXPECT_FALSE(b.frame->back_button()->isEnabled());
    EXPECT_TRUE(b.frame->cancel_button()->isEnabled());

    b.next();
    ASSERT_EQ(b.section(), IDD_SETUP_3_LICENSE);
    EXPECT_EQ(b.find<QPlainTextEdit>(IDC_EULA)->toPlainText().toStdString(), eula_of(2000));
    EXPECT_FALSE(b.frame->next_button()->isEnabled());
    b.find<QCheckBox>(IDC_ACCEPT)->setChecked(true);
    EXPECT_TRUE(b.frame->next_button()->isEnabled());
    b.next();

    ASSERT_EQ(b.section(), IDD_SETUP_4_FOLDER);
    std::string folder = b.dir / "apps/tervane";
    // The slash at the end is typed on purpose: the state must hold the folder without it, as
    // compared after Finish.
    b.edit("folder")->setText(QString::fromStdString(folder + "/"));
    // The blanks and the tab around the name must be gone in the state, which is expected to hold
    // "My Tervane".
    b.edit("group")->setText("  My Tervane \t");
    b.find<QCheckBox>(IDC_DESKTOP)->setChecked(true);
    b.next();
    ASSERT_EQ(b.section(), IDD_SETUP_5_WFS);
    b.find<QCheckBox>(IDC_NO_WFS)->setChecked(true);
    b.next();

    ASSERT_EQ(b.section(), IDD_SETUP_7_PROGRESS);
    // This page shows before any work is done, and its Next button reads Install. The click on it
    // starts the worker and the page stays, so it takes a second click to move on.
    EXPECT_EQ(b.frame->next_button()->text(), "I&nstall");
    b.next();
    // The section is already this one, so the wait is really for the worker: wait_for_page also
    // needs worker_busy() to be false.
    b.wait_for_page(IDD_SETUP_7_PROGRESS);
    QString log = b.find<QPlainTextEdit>(IDC_PROGRESS_TEXT)->toPlainText();
    // The log comes from the progress that the bench's new_install reports from the worker,
    // beginning with step 0.
    EXPECT_TRUE(log.startsWith("Installing Tervane, please wait ..\n\n  Creating program folder ..\tok"))
        << log.toStdString();
    EXPECT_TRUE(log.endsWith("Tervane client software has been successfully installed.\nClick Next "
                             "to proceed."))
        << log.toStdString();
    // After the installation only Next, as Next.
    EXPECT_TRUE(b.frame->next_button()->isEnabled());
    EXPECT_FALSE(b.frame->back_button()->isEnabled());
    EXPECT_FALSE(b.frame->cancel_button()->isEnabled());
    EXPECT_EQ(b.frame->next_button()->text(), "&Next >");
    b.next();

    ASSERT_EQ(b.section(), IDD_SETUP_6_DONE);
    EXPECT_EQ(b.frame->next_button()->text(), "Fi&nish");
    EXPECT_TRUE(b.find<QCheckBox>(IDC_LAUNCH)->isChecked());
    // The bench leaves reboot_needed alone, so the restart stays disabled and Finish goes on to
    // the launch.
    EXPECT_FALSE(b.find<QCheckBox>(IDC_REBOOT)->isEnabled());
    // Nothing to restart for: the choice is not offered.
    EXPECT_FALSE(b.find<QCheckBox>(IDC_REBOOT)->isVisible());
    b.next();
    b.wait_for_end();

    EXPECT_EQ(b.launches, 1);
    EXPECT_EQ(b.reboots, 0);
    // The streamed text is evaluated only when the expectation fails, that is when shown is not
    // empty, so the index 0 is valid there.
    EXPECT_TRUE(b.prompts.shown.empty()) << b.prompts.shown[0].text.toStdString();
    EXPECT_EQ(b.state.install_folder, folder);
    EXPECT_EQ(b.state.group_name, "My Tervane");
    EXPECT_TRUE(b.state.desktop_link);
    EXPECT_FALSE(b.state.startup_link);
    EXPECT_TRUE(b.state.block_ms_ports);
    // The bench's new_install sets armed to !install_ok, here false. The wizard must not arm the
    // undo again on its way to Finish.
    EXPECT_FALSE(b.state.undo.armed);
}

// Back from the installation page: to the security option.
TEST(WizardFlow, back_from_the_installation_is_the_security_option) {
    wizard_bench b;
    b.to_folder_page();
    // Two clicks, folder to security option to installation page. The third, which would start the
    // worker, is not made, so Back is still possible.
    b.next();
    b.next();
    ASSERT_EQ(b.section(), IDD_SETUP_7_PROGRESS);
    b.back();
    EXPECT_EQ(b.section(), IDD_SETUP_5_WFS);
    EXPECT_EQ(b.frame->next_button()->text(), "&Next >");
}

// Both bounds belong to the accepted range: 512 and 65536 bytes are shown, 511 and 65537 are not.
// A payload without the member ends the same way as one with a wrong size.
TEST(WizardFlow, the_agreement_must_be_512_to_65536_bytes) {
    struct row {
        std::optional<size_t> size; // none: no member at all
        bool shown;
    } rows[] = {{511, false}, {512, true}, {65536, true}, {65537, false}, {std::nullopt, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.size ? std::to_string(*r.size) : "missing");
        wizard_bench b;
        // Replaces the bench's own members, which include a valid agreement of 2000 bytes. This
        // has to come before start(), which writes the payload file from them.
        b.members = {{"version", "1\n"}};
        if (r.size)
            b.members.push_back({"eula.txt", eula_of(*r.size)});
        b.start();
        // The introduction still appears with a bad agreement; the error comes only with the click
        // on Next.
        b.wait_for_page(IDD_SETUP_2_INTRO);
        b.next();
        if (r.shown) {
            EXPECT_EQ(b.section(), IDD_SETUP_3_LICENSE);
            EXPECT_TRUE(b.prompts.shown.empty());
            continue;
        }
        b.wait_for_end();
        ASSERT_EQ(b.prompts.shown.size(), 1u);
        EXPECT_EQ(b.prompts.shown[0].text,
                  "Unable to load end-user license agreement.\nThe setup will now exit.");
        EXPECT_EQ(b.prompts.shown[0].icon, msg_icon::error);
    }
}

TEST(WizardFlow, the_agreement_is_shown_without_carriage_returns) {
    wizard_bench b;
    // The 600 bytes in front keep the agreement above the lower bound of 512. Each "\r\n" must
    // become "\n", the last one included, so the shown text ends in "\nlast line\n".
    std::string text = eula_of(600) + "\r\nlast line\r\n";
    b.members = {{"version", "1\n"}, {"eula.txt", text}};
    b.start();
    b.wait_for_page(IDD_SETUP_2_INTRO);
    b.next();
    QString shown = b.find<QPlainTextEdit>(IDC_EULA)->toPlainText();
    EXPECT_FALSE(shown.contains('\r'));
    EXPECT_TRUE(shown.endsWith("\nlast line\n"));
}

// The question depends on quiet alone. The success message comes only when not quiet and the
// client was not running, while a failure is reported even when quiet. An answer of No ends the
// wizard with no update made.
TEST(WizardFlow, the_update_asks_then_runs_and_reports_unless_quiet) {
    struct row {
        const char* name;
        bool quiet, answer_yes, was_running, update_ok;
        int updates;
        std::vector<QString> messages;
    } rows[] = {
        {"asked, yes", false, true, false, true, 1,
         {"Tervane version 0.9.8.9 has been detected on your computer. \n\nWould you like to "
          "proceed with an update ?",
          "Tervane has been successfully updated."}},
        {"asked, no", false, false, false, true, 0,
         {"Tervane version 0.9.8.9 has been detected on your computer. \n\nWould you like to "
          "proceed with an update ?"}},
        {"quiet", true, false, false, true, 1, {}},
        {"client was running", false, true, true, true, 1,
         {"Tervane version 0.9.8.9 has been detected on your computer. \n\nWould you like to "
          "proceed with an update ?"}},
        {"quiet, failed", true, false, false, false, 1,
         {"You got lucky - an update failed.\nPlease complain to us at once."}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        wizard_bench b;
        b.update_mode = true;
        b.installed_version = "0.9.8.9";
        b.update_ok = r.update_ok;
        b.state.quiet = r.quiet;
        // Only the rows that ask use this answer. The quiet rows expect no question, so theirs
        // stays in the queue.
        b.prompts.answers = {r.answer_yes};
        // Takes the place of the bench's update in order to set client_was_running, which decides
        // whether the success message follows. Unlike the bench's, it leaves undo.armed alone, so
        // this test says nothing about the undo. It is set before start(), which hands the actions
        // to the frame.
        b.actions.update = [&b, &r](InstallerState& st) {
            ++b.updates;
            st.client_was_running = r.was_running;
            st.report_progress(9, 0);
            return r.update_ok;
        };
        b.start();
        // No button is clicked: after the check the update goes from the question, or straight
        // away when quiet, to the end by itself.
        b.wait_for_end();
        EXPECT_EQ(b.updates, r.updates);
        std::vector<QString> texts;
        for (const shown_message& m : b.prompts.shown)
            texts.push_back(m.text);
        // Comparing the whole lists checks the number and order of the messages as well as their
        // texts.
        EXPECT_EQ(texts, r.messages);
        // Holds for the row with the running client too: the wizard's launch action is not used
        // after an update.
        EXPECT_EQ(b.launches, 0);
    }
}

TEST(WizardFlow, a_failed_check_shows_its_reason_once_and_ends) {
    struct row {
        const char* name;
        bool corrupt;
        int init_error;
        const char* lang; // file text for -lang, or null
        QString text;
    } rows[] = {
        {"no payload", true, 0, nullptr, "Installation package appears to be corrupted."},
        {"not root", false, 3, nullptr,
         QString::fromUtf8(setup_builtin_string(IDS_E_NEED_ADMIN).data())},
        {"no temporary folder", false, 4, nullptr, "Failed to create temporary folder."},
        {"bad language file", false, 0, "# de\nIDS_BTN_NEXT = \"ok\"\nIDS_NO_SUCH = \"x\"\n",
         "Invalid language file. Line 3."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        wizard_bench b;
        b.init_error = r.init_error;
        wizard_options o;
        if (r.lang) {
            o.lang_path = b.dir / "my.lng";
            write_bytes(o.lang_path, r.lang);
        }
        if (r.corrupt)
            b.actions.check_package = [&b](InstallerState& st) {
                // start() writes a good payload file, so the damage has to be done here, between
                // that and the real check, which then runs on the spoiled file.
                write_bytes(st.setup_file, "not an archive");
                return CheckPackage(st);
            };
        b.start(o);
        b.wait_for_end();
        // Exactly one message: the reason must not be repeated while the wizard closes.
        ASSERT_EQ(b.prompts.shown.size(), 1u);
        EXPECT_EQ(b.prompts.shown[0].text, r.text);
        EXPECT_EQ(b.prompts.shown[0].icon, msg_icon::error);
    }
}

TEST(WizardFlow, texts_of_a_language_file_reach_every_page) {
    wizard_bench b;
    // The language file travels inside the payload this time, not through lang_path. A bare page
    // name sets the title, and a page name with a control name sets that control's text.
    b.members.push_back({"install.lng", "# de\n"
                                        "IDD_SETUP = \"Installation\"\n"
                                        "IDD_SETUP.IDC_NEXT = \"&Weiter >\"\n"
                                        "IDD_SETUP_2_INTRO.IDC_WELCOME = \"Willkommen\"\n"
                                        "IDD_SETUP_8_DONE.IDC_LAUNCH = \"&Starten\"\n"});
    b.start();
    b.wait_for_page(IDD_SETUP_2_INTRO);
    EXPECT_EQ(b.frame->windowTitle(), "Installation");
    EXPECT_EQ(b.frame->next_button()->text(), "&Weiter >");
    EXPECT_EQ(b.find<QLabel>(IDC_WELCOME)->text(), "Willkommen");
    // The file has no strings: they stay the built-in English.
    EXPECT_EQ(setup_string(IDS_E_LICENSE),
              "Unable to load end-user license agreement.\nThe setup will now exit.");
    // Both names of the done page address its one control.
    b.frame->go_to(b.frame->page_count() - 2);
    ASSERT_EQ(b.section(), IDD_SETUP_6_DONE);
    // The file named this control under IDD_SETUP_8_DONE, while the page gives its section as
    // IDD_SETUP_6_DONE.
    EXPECT_EQ(b.find<QCheckBox>(IDC_LAUNCH)->text(), "&Starten");
}

TEST(WizardFlow, keys_act_on_the_focused_button_and_escape_cancels) {
    wizard_bench b;
    b.to_folder_page();
    b.frame->back_button()->setFocus();
    // The key goes to the frame, not to the button, so the frame itself has to find the focused
    // button and act on it.
    QTest::keyClick(b.frame.get(), Qt::Key_Return);
    EXPECT_EQ(b.section(), IDD_SETUP_3_LICENSE);
    b.frame->next_button()->setFocus();
    // Key_Enter is the keypad's key and Key_Return the main one; both must work. Next is enabled
    // here because the agreement was accepted on the way in.
    QTest::keyClick(b.frame.get(), Qt::Key_Enter);
    EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
    // Enter in an edit does nothing.
    b.edit("group")->setFocus();
    QTest::keyClick(b.edit("group"), Qt::Key_Return);
    EXPECT_EQ(b.section(), IDD_SETUP_4_FOLDER);
    QTest::keyClick(b.frame.get(), Qt::Key_Escape);
    EXPECT_TRUE(b.frame->ended());
    // Neither of the bench's actions that disarm the undo has run, and cancelling must leave it
    // armed.
    EXPECT_TRUE(b.state.undo.armed);
}

// On the last page Enter finishes wherever the focus is: on Launch as well.
TEST(WizardFlow, enter_on_the_last_page_finishes) {
    wizard_bench b;
    b.to_folder_page();
    b.next();
    b.next();
    ASSERT_EQ(b.section(), IDD_SETUP_7_PROGRESS);
    b.next();
    b.wait_for_page(IDD_SETUP_7_PROGRESS);
    b.next();
    ASSERT_EQ(b.section(), IDD_SETUP_6_DONE);
    ASSERT_NE(b.find<QCheckBox>(IDC_LAUNCH), nullptr);
    b.find<QCheckBox>(IDC_LAUNCH)->setFocus();
    // Sent to the check box itself. It must finish the wizard and leave the box ticked, or the
    // launch counted below would not happen.
    QTest::keyClick(b.find<QCheckBox>(IDC_LAUNCH), Qt::Key_Return);
    b.wait_for_end();
    EXPECT_EQ(b.launches, 1);
}

TEST(WizardFlow, a_failed_installation_says_so_and_ends_armed) {
    wizard_bench b;
    b.install_ok = false;
    b.to_folder_page();
    b.next();
    b.next();
    // The third click starts the installation, which returns false. The wizard then ends by itself
    // after one message, without the done page.
    b.next();
    b.wait_for_end();
    ASSERT_EQ(b.prompts.shown.size(), 1u);
    EXPECT_TRUE(b.prompts.shown[0].text.startsWith(
        "Setup has failed. All changes made to your system will be undone."));
    EXPECT_TRUE(b.state.undo.armed);
    EXPECT_EQ(b.launches, 0);
}

TEST(WizardFlow, a_restart_when_needed_replaces_the_launch) {
    for (bool reboot_ok : {true, false}) {
        wizard_bench b;
        b.reboot_ok = reboot_ok;
        b.to_folder_page();
        // Set before the jump to the done page, whose choices depend on it. The jump skips the
        // installation, which plays no part here.
        b.state.reboot_needed = true;
        b.frame->go_to(b.frame->page_count() - 2);
        ASSERT_EQ(b.section(), IDD_SETUP_6_DONE);
        EXPECT_FALSE(b.find<QCheckBox>(IDC_LAUNCH)->isEnabled());
        EXPECT_TRUE(b.find<QCheckBox>(IDC_REBOOT)->isChecked());
        b.next();
        b.wait_for_end();
        EXPECT_EQ(b.reboots, 1);
        EXPECT_EQ(b.launches, 0);
        // A restart that fails is reported with one message, and the launch is not made up for.
        EXPECT_EQ(b.prompts.shown.size(), reboot_ok ? 0u : 1u);
    }
}

TEST(WizardFlow, the_done_page_shows_the_whole_text_of_each_choice) {
    for (bool reboot : {false, true}) {
        wizard_bench b;
        b.to_folder_page();
        b.state.reboot_needed = reboot;
        b.frame->go_to(b.frame->page_count() - 2);
        ASSERT_EQ(b.section(), IDD_SETUP_6_DONE);
        QWidget* page = b.frame->current_page();
        // Qt lays out a page lazily, and no events are processed after go_to, so the layout is
        // forced here; otherwise the geometry read below could be out of date.
        page->layout()->activate();
        for (uint32_t id : {IDC_LAUNCH, IDC_REBOOT}) {
            QCheckBox* c = b.find<QCheckBox>(id);
            ASSERT_NE(c, nullptr) << id;
            // The restart is offered only when it is needed.
            EXPECT_EQ(c->isHidden(), id == IDC_REBOOT && !reboot) << id;
            if (c->isHidden())
                continue;
            const QRect at = c->geometry();
            EXPECT_LE(at.right(), page->contentsRect().right()) << id;
            // Either the text fits on one line, or it wraps onto as many as it needs.
            const bool one_line = at.width() >= c->sizeHint().width();
            // heightForWidth gives -1 for a widget without such a height, which every height would
            // satisfy, so hasHeightForWidth is asked first.
            const bool wrapped = c->hasHeightForWidth() && at.height() >= c->heightForWidth(at.width());
            EXPECT_TRUE(one_line || wrapped)
                << id << ": " << at.width() << "x" << at.height() << " for "
                << c->sizeHint().width() << " wide";
        }
    }
}

} // namespace
} // namespace tv::test
