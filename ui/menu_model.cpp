// Menus as data and their renderer (see menu_model.h).
#include "ui/menu_model.h"

#include "ui/ui_texts.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <algorithm>

namespace tv {

namespace {

// Searches depth first and returns the first command with the id. Submenu entries are entered but
// never matched themselves, because their id names a text and may equal a command's. The pointer
// leads into the vector, so it holds only until entries are added, removed or tidied.
menu_entry* find_in(std::vector<menu_entry>& items, uint32_t id) {
    for (menu_entry& e : items) {
        if (e.kind == menu_entry::command && e.id == id)
            return &e;
        if (e.kind == menu_entry::submenu)
            if (menu_entry* f = find_in(e.items, id))
                return f;
    }
    return nullptr;
}

// Removes the commands with this id at this level, then in each submenu, so duplicates go too. A
// submenu that loses its last command stays as an empty entry.
bool remove_in(std::vector<menu_entry>& v, uint32_t id) {
    const auto before = v.size();
    v.erase(std::remove_if(
                v.begin(), v.end(),
                [id](const menu_entry& e) { return e.kind == menu_entry::command && e.id == id; }),
            v.end());
    bool gone = v.size() != before;
    // The recursive call stands before the ||, so it runs for each submenu even when something has
    // already been removed.
    for (menu_entry& e : v)
        if (e.kind == menu_entry::submenu)
            gone = remove_in(e.items, id) || gone;
    return gone;
}

// Rebuilds the list, judging each separator by the entry last kept. Separator, A, separator,
// separator, B, separator becomes A, separator, B: the first and the doubled one are skipped in
// the loop, the last one is dropped after it.
void tidy_in(std::vector<menu_entry>& v) {
    std::vector<menu_entry> out;
    for (menu_entry& e : v) {
        if (e.kind == menu_entry::separator &&
            (out.empty() || out.back().kind == menu_entry::separator))
            continue;
        // The submenu is tidied before the move, which leaves e without its items.
        if (e.kind == menu_entry::submenu)
            tidy_in(e.items);
        out.push_back(std::move(e));
    }
    while (!out.empty() && out.back().kind == menu_entry::separator)
        out.pop_back();
    v = std::move(out);
}

} // namespace

menu_entry* menu_model::find(uint32_t id) { return find_in(items, id); }

const menu_entry* menu_model::find(uint32_t id) const {
    // find_in only reads, so casting const away changes nothing, and the result goes out as const
    // again.
    return find_in(const_cast<std::vector<menu_entry>&>(items), id);
}

// A command the menu does not have counts as disabled.
bool menu_model::enabled(uint32_t id) const {
    const menu_entry* e = find(id);
    return e && e->enabled;
}

void menu_model::remove(uint32_t id) {
    remove_in(items, id);
    if (default_id == id)
        default_id = 0;
}

void menu_model::grey(uint32_t id) {
    if (menu_entry* e = find(id))
        e->enabled = false;
}

// An id the menu lacks leaves the default chosen earlier in place.
void menu_model::set_default(uint32_t id) {
    if (has(id))
        default_id = id;
}

void menu_model::tidy() { tidy_in(items); }

menu_entry menu_command(uint32_t id, uint32_t variant) {
    menu_entry e;
    e.id = id;
    e.variant = variant;
    return e;
}

menu_entry menu_separator() {
    menu_entry e;
    e.kind = menu_entry::separator;
    return e;
}

menu_entry menu_submenu(uint32_t id, std::vector<menu_entry> items) {
    menu_entry e;
    e.kind = menu_entry::submenu;
    e.id = id;
    e.items = std::move(items);
    return e;
}

QString entry_text(const menu_model& model, const menu_entry& e) {
    if (!e.own_text.isEmpty())
        return e.own_text;
    if (e.kind == menu_entry::submenu && !e.key)
        return ui_text(e.id);
    return window_text(e.key ? e.key : model.key, e.id, e.variant);
}

namespace {

const char* const k_command = "tvCommand";

// Renders one level and calls itself for submenus. The radio group is made at the level's first
// radio item, so a submenu's radio items exclude only each other.
void render_items(const std::vector<menu_entry>& items, QMenu& menu, const menu_model& model) {
    QActionGroup* radios = nullptr;
    for (const menu_entry& e : items) {
        if (e.kind == menu_entry::separator) {
            menu.addSeparator();
            continue;
        }
        if (e.kind == menu_entry::submenu) {
            QMenu* sub = menu.addMenu(entry_text(model, e));
            sub->setEnabled(e.enabled);
            render_items(e.items, *sub, model);
            continue;
        }
        QAction* a = menu.addAction(entry_text(model, e));
        // command_of reads this property. A submenu's own action does not get it and so yields 0.
        a->setProperty(k_command, e.id);
        a->setData(e.id);
        // Items with the menu's own texts follow a change of language like the menu's others.
        if (e.own_text.isEmpty() && !e.key)
            set_text_id(a, e.id, e.variant);
        a->setEnabled(e.enabled);
        a->setCheckable(e.checkable);
        a->setChecked(e.checked);
        if (e.radio) {
            if (!radios)
                radios = new QActionGroup(&menu);
            radios->addAction(a);
        }
        // The test for 0 keeps a command with id 0 from becoming the default when none is set.
        if (model.default_id && e.id == model.default_id) {
            // Not every style draws the default action bold by itself.
            QFont f = a->font();
            f.setBold(true);
            a->setFont(f);
            menu.setDefaultAction(a);
        }
    }
}

} // namespace

void render_menu(const menu_model& model, QMenu& menu) { render_items(model.items, menu, model); }

uint32_t command_of(const QAction* a) { return a ? a->property(k_command).toUInt() : 0; }

} // namespace tv
