// A menu as plain data (commands, separators and submenus; greyed, checked and default items) and
// the one renderer that turns it into a QMenu with the texts of the text table. The tree's context
// menus and the tray menu are both built this way, so their rules are tested without a display.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

class QAction;
class QMenu;

namespace tv {

struct menu_entry {
    enum kind_t { command, separator, submenu } kind = command;
    // A command's id (its text is the menu key's entry for it). A submenu's text is the string
    // table's entry `id`, or with `key` set, that key's entry for `id`.
    uint32_t id = 0;
    uint32_t key = 0;     // the menu key of this item's text when not the menu's own
    uint32_t variant = 0; // which of the item's texts (Restore or Minimize, online or offline)
    QString own_text;     // a text that is not the table's (the user's own command)
    bool enabled = true;
    bool checkable = false;
    bool radio = false; // one of a group with one mark
    bool checked = false;
    std::vector<menu_entry> items; // a submenu's
};

struct menu_model {
    uint32_t key = 0; // the menu key of the texts (IDM_...)
    std::vector<menu_entry> items;
    uint32_t default_id = 0; // 0: none

    // The command with that id, in a submenu too; null when the menu does not have it.
    const menu_entry* find(uint32_t id) const;
    menu_entry* find(uint32_t id);
    bool has(uint32_t id) const { return find(id) != nullptr; }
    bool enabled(uint32_t id) const;

    // Building: an item goes (and stops being the default), or is greyed.
    void remove(uint32_t id);
    void grey(uint32_t id);
    // The default only when the menu still has that item.
    void set_default(uint32_t id);
    // No separator at either end of a menu or submenu and never two in a row, whatever went.
    void tidy();
};

menu_entry menu_command(uint32_t id, uint32_t variant = 0);
menu_entry menu_separator();
menu_entry menu_submenu(uint32_t id, std::vector<menu_entry> items);

// The text an item shows: its own, or the table's for the model's key or the item's.
QString entry_text(const menu_model& model, const menu_entry& e);

// Fills `menu` with the model's items; each action carries its command id (see command_of); the
// default item is the menu's default action, drawn bold; radio items of one menu form a group.
void render_menu(const menu_model& model, QMenu& menu);
// The command id an action of a rendered menu stands for (0: none).
uint32_t command_of(const QAction* a);

} // namespace tv
