// Windows and menus take every text from the table: a pseudo-translated language file, made from
// the English file, must reach every caption, control and menu item of a test window.
#include "ui/id_names.h"
#include "ui/tree_menus.h"
#include "ui/ui_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace tv {
namespace {

// Builds a dialog with nested controls and menus, translates it into English, loads a language
// file made from the built-in texts with each one between marks, and translates again. Both passes
// gather the texts under the same position keys, so each marked text can be compared with its
// English one. The text table is shared by the whole process: the fixture resets it around each
// test, and a test fills it before translating or building menus. Smaller tests cover missing ids,
// empty texts, variants, markup and the context menus.
constexpr uint32_t idd_join = 167, idd_enroll = 168, idc_label1 = 1101, idc_label2 = 1102;
constexpr uint32_t idc_text11 = 1269, idok = 1, idcancel = 2;
constexpr uint32_t idm_sys_menu = 32822, idm_presence = 32828, id_title = 32808;
constexpr uint32_t id_prefs = 32799, id_updates = 32801, id_my_tervane = 32843;
constexpr uint32_t id_website = 32840, id_forums = 32870, ids_m_help = 216, ids_tip_hide = 276;
constexpr uint32_t id_avail = 32830, id_busy = 32831, id_away = 32832, id_custom = 32833;
constexpr uint32_t idm_tray = 32823, idc_unfold = 32771;

// The marks are UTF-8 bytes, so they need QString::fromUtf8 before being compared with a widget's
// text.
const char* const open_mark = "\xC2\xAB";  // «
const char* const close_mark = "\xC2\xBB"; // »

// A name for every (section, id) the English file uses, from the name table a language file may
// use; texts only the program itself may name are left out (they stay English).
std::string name_of(uint32_t id, bool want_string) {
    // A number alone does not identify a name: 167 belongs to both IDD_JOIN and IDS_TIP_POWER_ON.
    // The IDS prefix decides which of them fits the key.
    size_t n = 0;
    const id_name* rows = id_name_rows(n);
    for (size_t i = 0; i < n; ++i) {
        bool is_string = std::string_view(rows[i].name).substr(0, 3) == "IDS";
        if (rows[i].id == id && is_string == want_string)
            return rows[i].name;
    }
    // A section or control is only a number inside a key, so any name with that number will do
    // when none of the preferred kind exists. A wanted string gets no such fallback, because
    // another kind of name standing alone would be stored as a caption instead of in section 1.
    for (size_t i = 0; i < n; ++i)
        if (rows[i].id == id && !want_string)
            return rows[i].name;
    // Empty tells pseudo_language to leave the entry out of the file and out of its count.
    return {};
}

// Turns control characters back into the escapes the parser decodes. A raw line feed would end the
// line before its closing quote and make the file invalid. Quotes need no escape, since the parser
// keeps those inside a piece.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// Every translatable English entry again, its text between « and ».
std::string pseudo_language(size_t& entries) {
    std::string file = "\xEF\xBB\xBF# pseudo language\n";
    entries = 0;
    for (const auto& [key, text] : builtin_texts()) {
        // A string is written with its own name alone; everything else starts with the name of its
        // section.
        std::string first = key.section == 1 ? name_of(key.id, true) : name_of(key.section, false);
        if (first.empty())
            continue;
        std::string line = first;
        if (key.section != 1) {
            // Id 0 marks the caption, which is written as the section name alone: {167, 0, 0}
            // becomes IDD_JOIN.
            if (key.id != 0) {
                std::string second = name_of(key.id, false);
                if (second.empty())
                    continue;
                line += "." + second;
            }
            if (key.variant != 0)
                line += "." + std::to_string(key.variant);
        }
        // The blank before the equals sign is required by the grammar. Key {32823, 32771, 1} with
        // the text R&estore gives the line IDM_TRAY.IDC_UNFOLD.1 = "«R&estore»".
        file += line + " = \"" + open_mark + escape(text) + close_mark + "\"\n";
        // Counted only once the line is written, so the test can compare the total with the number
        // of loaded texts.
        ++entries;
    }
    return file;
}

// A window with the different places a text can sit in. Labels, buttons and actions start without
// text, so whatever they show later was put there by translation.
struct test_window {
    std::unique_ptr<QDialog> dlg = std::make_unique<QDialog>();
    QMenu* sys = nullptr;
    QMenu* help = nullptr;
    QMenu* presence = nullptr;
    QMenu* tray = nullptr;
    QAction* unfold = nullptr;

    test_window() {
        set_text_section(dlg.get(), idd_join);
        auto* top = new QVBoxLayout(dlg.get());
        auto* label1 = new QLabel(dlg.get());
        set_text_id(label1, idc_label1);
        top->addWidget(label1);
        top->addWidget(new QLineEdit(dlg.get()));
        // A control inside a group inside a container: not a direct child of the window.
        auto* inner = new QWidget(dlg.get());
        // The group has no id and no title; visible_texts skips untitled groups, which keeps it
        // out of the check for empty texts.
        auto* group = new QGroupBox(inner);
        auto* group_layout = new QVBoxLayout(group);
        auto* label2 = new QLabel(group);
        // Neither the label, its group nor the container names a section, so it has to come from
        // the dialog further up.
        set_text_id(label2, idc_label2);
        group_layout->addWidget(label2);
        top->addWidget(inner);
        // A page with a section of its own.
        auto* page = new QWidget(dlg.get());
        // This section overrides the dialog's for the label on the page, whose key becomes {168,
        // 1269}.
        set_text_section(page, idd_enroll);
        auto* text11 = new QLabel(page);
        set_text_id(text11, idc_text11);
        top->addWidget(page);
        auto* ok = new QPushButton(dlg.get());
        set_text_id(ok, idok);
        auto* cancel = new QPushButton(dlg.get());
        set_text_id(cancel, idcancel);
        top->addWidget(ok);
        top->addWidget(cancel);
        // An action of the window whose text is a string.
        auto* hide = new QAction(dlg.get());
        set_text_section(hide, 1);
        set_text_id(hide, ids_tip_hide);
        dlg->addAction(hide);

        // The system menu with its Help submenu, on a tool button.
        sys = new QMenu(dlg.get());
        set_menu_key(sys, idm_sys_menu);
        add(sys, id_title);
        add(sys, id_prefs);
        add(sys, id_updates);
        help = sys->addMenu(QString());
        // A submenu's title is the text of its menu action, so the ids go on that action. It is a
        // plain string from section 1, unlike the items around it. The submenu itself gets no menu
        // key, yet its items must be translated too.
        set_text_section(help->menuAction(), 1);
        set_text_id(help->menuAction(), ids_m_help);
        add(help, id_my_tervane);
        add(help, id_website);
        add(help, id_forums);
        sys->addSeparator();
        auto* button = new QToolButton(dlg.get());
        // setMenu does not take ownership; the menu is deleted with the dialog, its parent.
        button->setMenu(sys);
        top->addWidget(button);

        // A menu that belongs to no window, shown by a button.
        presence = new QMenu;
        set_menu_key(presence, idm_presence);
        for (uint32_t id : {id_title, id_avail, id_busy, id_away, id_custom})
            add(presence, id);
        auto* presence_button = new QPushButton(dlg.get());
        // The button needs some id, or its own empty text would fail the English check; using the
        // Cancel text a second time is enough.
        set_text_id(presence_button, idcancel);
        presence_button->setMenu(presence);
        top->addWidget(presence_button);

        // A menu translated by its owner, item by item with variants.
        tray = new QMenu;
        // This menu has no key and no link to the dialog, so translate_window and visible_texts do
        // not reach it. The test translates it and adds its text by hand.
        unfold = add(tray, idc_unfold);
    }
    // The presence menu goes after the dialog, so the button showing it never outlives it. The
    // other two menus are descendants of the dialog and need no delete.
    ~test_window() {
        delete tray;
        dlg.reset();
        delete presence;
    }

    static QAction* add(QMenu* m, uint32_t id) {
        QAction* a = m->addAction(QString());
        set_text_id(a, id);
        return a;
    }
};

// Every text a person could see in the window and its menus.
void collect_menu(QMenu* m, std::map<std::string, QString>& out, const std::string& path) {
    int i = 0;
    for (QAction* a : m->actions()) {
        // Separators use up a number as well, so the path is the item's real position: Help is
        // item 3 of the system menu and its first entry is 3/0.
        std::string here = path + "/" + std::to_string(i++);
        if (a->isSeparator())
            continue;
        out[here] = a->text();
        if (a->menu())
            collect_menu(a->menu(), out, here);
    }
}

std::map<std::string, QString> visible_texts(QWidget* w) {
    std::map<std::string, QString> out;
    out["caption"] = w->windowTitle();
    int i = 0;
    // The search covers all descendants, and the index counts widgets without text too. Keys
    // therefore match between two passes as long as no widget is added or removed in between.
    for (QWidget* c : w->findChildren<QWidget*>()) {
        std::string here = std::string(c->metaObject()->className()) + "#" + std::to_string(i++);
        if (auto* l = qobject_cast<QLabel*>(c))
            out[here] = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(c); b && !qobject_cast<QToolButton*>(c))
            out[here] = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(c); g && !g->title().isEmpty())
            out[here] = g->title();
        else if (auto* m = qobject_cast<QMenu*>(c))
            collect_menu(m, out, here);
        // The presence menu is not a child of the window, so following the button is the only way
        // to it.
        if (auto* pb = qobject_cast<QPushButton*>(c); pb && pb->menu())
            collect_menu(pb->menu(), out, here + "/menu");
        int k = 0;
        for (QAction* a : c->actions()) {
            std::string at = here + "/action/" + std::to_string(k++);
            if (!a->isSeparator() && !a->menu())
                out[at] = a->text();
        }
    }
    // findChildren does not return the window itself, so its own actions, such as the Hide one,
    // are gathered separately.
    int k = 0;
    for (QAction* a : w->actions())
        out["window-action/" + std::to_string(k++)] = a->text();
    return out;
}

class translate_test : public ::testing::Test {
protected:
    void SetUp() override { reset_ui_texts(); }
    // The table outlives the fixture, so a loaded language would otherwise carry over into later
    // tests of the same program.
    void TearDown() override { reset_ui_texts(); }
};

TEST_F(translate_test, english_then_pseudo_language_reaches_every_text) {
    test_window w;
    translate_window(w.dlg.get());
    translate_menu_item(w.tray, idm_tray, idc_unfold, 1);
    std::map<std::string, QString> english = visible_texts(w.dlg.get());
    english["tray"] = w.unfold->text();
    EXPECT_EQ(english["caption"], "Join Network");
    EXPECT_EQ(w.help->title(), "&Help");
    EXPECT_EQ(w.unfold->text(), "R&estore");
    // An empty text here means translation missed an item, or the table has no English for it.
    for (const auto& [where, text] : english)
        EXPECT_FALSE(text.isEmpty()) << where << " has no English text";

    size_t entries = 0;
    std::string pseudo = pseudo_language(entries);
    ASSERT_TRUE(fill_text_table(pseudo)) << "line " << language_file_line();
    EXPECT_EQ(loaded_texts().size(), entries);

    translate_window(w.dlg.get());
    translate_menu_item(w.tray, idm_tray, idc_unfold, 1);
    std::map<std::string, QString> shown = visible_texts(w.dlg.get());
    shown["tray"] = w.unfold->text();
    // Equal sizes are asserted first because english[where] below would quietly insert an empty
    // text for an unknown key.
    ASSERT_EQ(shown.size(), english.size());
    ASSERT_GE(shown.size(), 20u);
    for (const auto& [where, text] : shown) {
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(open_mark)) &&
                    text.endsWith(QString::fromUtf8(close_mark)))
            << where << " escaped translation: " << text.toStdString();
        // The exact comparison also proves that escaping, parsing and decoding gave back the
        // English text unchanged between the marks.
        EXPECT_EQ(text,
                  QString::fromUtf8(open_mark) + english[where] + QString::fromUtf8(close_mark))
            << where;
    }
}

TEST_F(translate_test, texts_the_table_lacks_stay_and_menu_items_take_variants) {
    QDialog dlg;
    set_text_section(&dlg, idd_join);
    dlg.setWindowTitle("kept");
    auto* unknown = new QPushButton("mine", &dlg);
    // The table has no text for this id in the dialog's section, so the button keeps the text it
    // was created with.
    set_text_id(unknown, 4242);
    auto* no_id = new QLabel("plain", &dlg);
    translate_window(&dlg);
    EXPECT_EQ(dlg.windowTitle(), "Join Network");
    EXPECT_EQ(unknown->text(), "mine");
    EXPECT_EQ(no_id->text(), "plain");

    // An empty loaded text is a text: it replaces the English.
    ASSERT_TRUE(fill_text_table("\n"
                                "IDD_JOIN = \"\"\n"
                                "IDM_TRAY.IDC_UNFOLD.2 = \"Neu\"\n"));
    translate_window(&dlg);
    EXPECT_EQ(dlg.windowTitle(), "");

    QMenu tray;
    QAction* unfold = tray.addAction("x");
    set_text_id(unfold, idc_unfold);
    translate_menu_item(&tray, idm_tray, idc_unfold, 2);
    EXPECT_EQ(unfold->text(), "Neu");
    // The loaded file has only variant 2, so variant 0 falls back to its own built-in English and
    // not to the loaded text.
    translate_menu_item(&tray, idm_tray, idc_unfold, 0);
    EXPECT_EQ(unfold->text(), "&Minimize");
    translate_menu_item_at(&tray, 0, 1, ids_tip_hide);
    EXPECT_EQ(unfold->text(), "Hide");
    translate_menu_item_at(&tray, 5, 1, ids_tip_hide); // no such position: nothing happens
}

TEST_F(translate_test, table_texts_are_never_taken_as_markup) {
    ASSERT_TRUE(fill_text_table("\nIDD_JOIN.IDC_LABEL1 = \"<b>not bold</b>\"\n"));
    QDialog dlg;
    set_text_section(&dlg, idd_join);
    auto* label = new QLabel(&dlg);
    set_text_id(label, idc_label1);
    translate_window(&dlg);
    EXPECT_EQ(label->text(), "<b>not bold</b>");
    // text() returns the raw string in any format, so this is the check that matters: a QLabel's
    // default format would detect the tags and show bold text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// The tree's context menus too: every item but the user's own command shows the pseudo text.
TEST_F(translate_test, context_menu_items_take_the_pseudo_language) {
    size_t entries = 0;
    ASSERT_TRUE(fill_text_table(pseudo_language(entries))) << "line " << language_file_line();
    network_menu_input net{0xFFFF, 0x20, true, true, 0x1000, false, true, true};
    peer_menu_input peer;
    peer.perm = 0x60;
    peer.state = 8; // a ghost: Purge is there
    peer.engine_flags = 0x1000;
    peer.custom_item = peer.custom_command = true;
    peer.custom_text = "mine";
    // The table is filled before the models are built, so the pseudo texts are in place for both
    // building and rendering.
    const menu_model models[] = {network_menu(net), peer_menu(peer), request_menu({0x240, true})};
    int items = 0;
    for (const menu_model& model : models) {
        QMenu menu;
        render_menu(model, menu);
        std::vector<QAction*> all;
        for (QAction* a : menu.actions()) {
            if (a->isSeparator())
                continue;
            all.push_back(a);
            // Goes one submenu level deep. The collected pointers belong to the menu and last only
            // for this pass of the loop.
            if (a->menu())
                for (QAction* s : a->menu()->actions())
                    all.push_back(s);
        }
        for (QAction* a : all) {
            ++items;
            // The user's own item is recognised by its command and must show its text without
            // marks; it still counts as an item.
            if (command_of(a) == cmd_custom_item) {
                EXPECT_EQ(a->text(), "mine");
                continue;
            }
            EXPECT_TRUE(a->text().startsWith(QString::fromUtf8(open_mark)) &&
                        a->text().endsWith(QString::fromUtf8(close_mark)))
                << "escaped translation: " << a->text().toStdString();
        }
    }
    // Without a lower bound, menus that came out empty would pass the loop unchecked.
    EXPECT_GE(items, 20);
}

} // namespace
} // namespace tv
