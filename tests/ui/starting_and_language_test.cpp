// What the application's user interface shows while it starts: the starting window around the
// engine's start and the service's, and the box for a language file that cannot be used (with the
// built-in English in use after it).
#include "shell/command_file.h"
#include "shell/shell_state.h"

#include "tests/support/temp_root.h"
#include "ui/id_names.h"
#include "ui/qt_ui_host.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QLabel>
#include <gtest/gtest.h>

#include <fstream>

namespace tv {
namespace {

struct counting_prompter final : prompter {
    std::vector<QString> texts;
    int ask(const message_request& r) override {
        texts.push_back(r.text);
        return id_ok;
    }
};

class starting_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_ui_texts();
        host.set_prompter(&p);
    }
    void TearDown() override { reset_ui_texts(); }
    void write_language(const std::string& text) {
        std::ofstream(dir.path() / "tervane.lng", std::ios::binary) << text;
    }
    int argc = 0;
    qt_ui_host host{argc, nullptr};
    counting_prompter p;
    test::temp_root dir;
};

TEST_F(starting_test, the_starting_window_shows_while_the_engine_or_the_service_starts) {
    EXPECT_EQ(host.starting(), nullptr);
    host.start_splash();
    ASSERT_NE(host.starting(), nullptr);
    EXPECT_TRUE(host.starting()->isVisible());
    auto label_texts = [&] {
        QStringList t;
        for (QLabel* l : host.starting()->findChildren<QLabel*>())
            t << l->text();
        return t;
    };
    EXPECT_TRUE(label_texts().contains("Starting Tervane .."));
    host.stop_splash();
    EXPECT_EQ(host.starting(), nullptr);
    host.show_service_wait(true);
    ASSERT_NE(host.starting(), nullptr);
    EXPECT_TRUE(label_texts().contains("Starting Tervane service .."));
    host.show_service_wait(false);
    EXPECT_EQ(host.starting(), nullptr);
}

TEST_F(starting_test, a_broken_language_file_gives_its_box_and_english_stays) {
    // Line 3 names a text that does not exist.
    write_language("first line\nIDS_ADMIN = \"chef\"\nIDS_NOPE = \"x\"\n");
    EXPECT_FALSE(host.load_ui_texts(dir.path().string()));
    ASSERT_EQ(p.texts.size(), 1u);
    EXPECT_EQ(p.texts[0], "Language file is invalid (line 3).\nSome text messages may render incorrectly.");
    EXPECT_EQ(ui_text(ids::IDS_ADMIN), "admin"); // IDS_ADMIN: the built-in English, not the broken file's
}

TEST_F(starting_test, a_good_language_file_and_no_file_give_no_box) {
    EXPECT_FALSE(host.load_ui_texts(dir.path().string())); // none there: English is built in
    write_language("first line\nIDS_ADMIN = \"chef\"\n");
    EXPECT_TRUE(host.load_ui_texts(dir.path().string()));
    EXPECT_TRUE(p.texts.empty());
    EXPECT_EQ(ui_text(ids::IDS_ADMIN), "chef");
}

// The shell's boxes name their text and pass its built-in English; a language file's text takes
// its place. A text the shell made up with a reason in it, or one of no known name, shows as it
// came.
TEST_F(starting_test, the_shells_boxes_speak_the_language_file) {
    write_language("first line\nIDS_E_CONFIG2 = \"Konfiguration kaputt.\"\n"
                   "IDS_E_IPC_NOT_FOUND = \"Befehlsdatei fehlt.\"\n");
    ASSERT_TRUE(host.load_ui_texts(dir.path().string()));
    const struct {
        const char* id;
        std::string text;
        QString shown;
    } rows[] = {
        {"IDS_E_CONFIG2", builtin_text(ids::IDS_E_CONFIG2).toStdString(), "Konfiguration kaputt."},
        {"IDS_E_IPC_NOT_FOUND", builtin_text(ids::IDS_E_IPC_NOT_FOUND).toStdString(),
         "Befehlsdatei fehlt."},
        {"IDS_E_RPC_AUTH", builtin_text(ids::IDS_E_RPC_AUTH).toStdString(),
         builtin_text(ids::IDS_E_RPC_AUTH)}, // not in the file: English
        {"IDS_E_IPC_NOT_FOUND", "Specified command file cannot be read: Permission denied",
         "Specified command file cannot be read: Permission denied"},
        {"IDS_NO_SUCH_TEXT", "as it came", "as it came"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        p.texts.clear();
        host.show_message(r.id, r.text, true);
        ASSERT_EQ(p.texts.size(), 1u);
        EXPECT_EQ(p.texts[0], r.shown);
    }
}

// A language file replaces only a text the shell passes in the built-in English of its name: the
// command-file results do.
TEST_F(starting_test, the_command_file_results_speak_the_built_in_english_of_their_names) {
    for (uint32_t r : {cmd_not_running, cmd_internal, cmd_not_found, cmd_syntax, cmd_offline}) {
        const command_message m = message_of(r);
        SCOPED_TRACE(m.id);
        const uint32_t n = find_id_name(m.id);
        ASSERT_NE(n, 0u);
        EXPECT_EQ(QString::fromUtf8(m.text), builtin_text(n));
    }
}

} // namespace
} // namespace tv
