// Puts the table's texts into Qt windows, controls, actions and menus by the ids they carry.
#include "ui/ui_texts.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMetaProperty>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

namespace tv {

namespace {

// Dynamic property names; values are unsigned ids.
constexpr const char* k_section = "tvTextSection";
constexpr const char* k_id = "tvTextId";
constexpr const char* k_variant = "tvTextVariant";
constexpr const char* k_menu_key = "tvMenuKey";

// A property that was not set reads as 0, so 0 means "no id", "no section" or "no key" throughout
// this code.
uint32_t uint_property(const QObject* o, const char* name) { return o->property(name).toUInt(); }

void set_object_text(QObject* o, const QString& text) {
    if (auto* a = qobject_cast<QAction*>(o)) {
        a->setText(text);
    } else if (auto* m = qobject_cast<QMenu*>(o)) {
        m->setTitle(text);
    } else if (auto* g = qobject_cast<QGroupBox*>(o)) {
        g->setTitle(text);
    } else if (auto* l = qobject_cast<QLabel*>(o)) {
        // Table texts are plain text: "<type your password here>" must not be taken as mark-up.
        l->setTextFormat(Qt::PlainText);
        l->setText(text);
    } else {
        // Buttons and other classes with a declared, writable text property end up here. The check
        // matters because setProperty with an undeclared name would quietly add a dynamic property
        // and show nothing.
        int index = o->metaObject()->indexOfProperty("text");
        if (index >= 0 && o->metaObject()->property(index).isWritable())
            o->setProperty("text", text);
    }
}

// Sets the object's text from (section, its id, its variant) when the table has one.
void translate_object(QObject* o, uint32_t section) {
    // Only actions may override the section here. A widget with its own section is taken by
    // translate_window before it gets this far.
    uint32_t id = uint_property(o, k_id);
    if (uint32_t own = uint_property(o, k_section); own && qobject_cast<QAction*>(o))
        section = own; // an action may take its text from another section (a string, say)
    if (id == 0 || section == 0)
        return;
    QString text;
    if (lookup_window_text(text, section, id, uint_property(o, k_variant)))
        set_object_text(o, text);
}

void translate_actions(QWidget* w, uint32_t section) {
    for (QAction* a : w->actions())
        translate_object(a, section);
}

// Walks the child objects depth first and hands the section down. A menu with a key and a widget
// with its own section are translated by their own rules and then skipped, so the outer section is
// not applied inside them.
void translate_below(QObject* parent, uint32_t section) {
    for (QObject* child : parent->children()) {
        auto* menu = qobject_cast<QMenu*>(child);
        if (menu && uint_property(menu, k_menu_key)) {
            translate_menu(menu, uint_property(menu, k_menu_key));
            continue;
        }
        auto* w = qobject_cast<QWidget*>(child);
        if (w && uint_property(w, k_section)) {
            translate_window(w);
            continue;
        }
        translate_object(child, section);
        if (w)
            translate_actions(w, section);
        // A button's menu need not be a child of the window.
        QMenu* button_menu = nullptr;
        if (auto* pb = qobject_cast<QPushButton*>(child))
            button_menu = pb->menu();
        else if (auto* tb = qobject_cast<QToolButton*>(child))
            button_menu = tb->menu();
        // Only a menu with a key is handled here. Reaching the same menu a second time as a child
        // just sets the same texts again.
        if (button_menu && uint_property(button_menu, k_menu_key))
            translate_menu(button_menu, uint_property(button_menu, k_menu_key));
        translate_below(child, section);
    }
}

} // namespace

void set_text_section(QObject* o, uint32_t section) { o->setProperty(k_section, section); }

void set_text_id(QObject* o, uint32_t id, uint32_t variant) {
    o->setProperty(k_id, id);
    o->setProperty(k_variant, variant);
}

void set_menu_key(QMenu* m, uint32_t key) { m->setProperty(k_menu_key, key); }

// Id 0 of a section holds the window caption. Without a section the caption and the plain ids are
// left alone, but the walk still goes on: nested widgets with their own section, menus with a key
// and actions with their own section are translated all the same.
void translate_window(QWidget* w) {
    uint32_t section = uint_property(w, k_section);
    if (section) {
        QString caption;
        if (lookup_window_text(caption, section, 0, 0))
            w->setWindowTitle(caption);
    }
    translate_actions(w, section);
    translate_below(w, section);
}

void translate_menu(QMenu* m, uint32_t key) {
    for (QAction* a : m->actions()) {
        // The action that opens a submenu is translated as well, after the submenu's entries, and
        // its text is the submenu's title. The key serves as the section on every level.
        if (QMenu* sub = a->menu())
            translate_menu(sub, key);
        translate_object(a, key);
    }
}

// Changes the first entry with this id and stops; submenus are not searched. The variant is not
// stored on the action, so a later translate_menu goes back to the variant set with set_text_id.
void translate_menu_item(QMenu* m, uint32_t section, uint32_t id, uint32_t variant) {
    for (QAction* a : m->actions()) {
        if (uint_property(a, k_id) != id)
            continue;
        QString text;
        if (lookup_window_text(text, section, id, variant))
            a->setText(text);
        return;
    }
}

// Separators are actions too and count as positions. A position outside the menu is ignored.
void translate_menu_item_at(QMenu* m, int position, uint32_t section, uint32_t id) {
    QList<QAction*> actions = m->actions();
    if (position < 0 || position >= actions.size())
        return;
    QString text;
    if (lookup_window_text(text, section, id, 0))
        actions[position]->setText(text);
}

} // namespace tv
