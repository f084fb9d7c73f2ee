// The process-wide text table of the user interface: the loaded language file over the built-in
// English file, and the calls that put texts into windows and menus. User-interface thread only.
#pragma once

#include "texts/text_table.h"

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <string>

class QAction;
class QMenu;
class QObject;
class QWidget;

namespace tv {

// A string text (section 1): the loaded language's text, else the built-in English, else empty.
QString ui_text(uint32_t id);
// The built-in English string, whatever the language file says (for texts that must stay
// English).
QString builtin_text(uint32_t id);
// A string text with its numbered inserts ("%1", "%2!d!") filled in.
QString ui_format(uint32_t id, std::initializer_list<QString> args);

// The loaded table only: true and `out` set when it holds (section, id, variant); else, for section
// 1, the built-in English string when that is not empty; else false with `out` unchanged.
bool lookup_text(QString& out, uint32_t section, uint32_t id, uint32_t variant = 0);
// The text lookup_text finds, or an empty text.
QString get_text(uint32_t section, uint32_t id, uint32_t variant = 0);
// What a window or menu shows for (section, id, variant): the loaded text, else the built-in
// English of any section, else empty.
QString window_text(uint32_t section, uint32_t id, uint32_t variant = 0);
bool lookup_window_text(QString& out, uint32_t section, uint32_t id, uint32_t variant = 0);

// Parses a whole language file and, on success, replaces the loaded table; on failure the table
// stays as it was and language_file_line() names the offending line.
bool fill_text_table(std::string_view data);
// Reads a language file of at most 262,144 bytes; false (table and line counter untouched) when it
// cannot be read or is larger.
bool read_language_file(const std::string& path);
// Loads "tervane.lng" from the program folder. On false the built-in English stays in use and
// language_load_message() says why.
bool load_ui_texts(const std::string& program_folder);
// 0 until a parse has begun; after a failed parse the number of the offending line.
uint32_t language_file_line();
// The information text for a failed load: the invalid line when a parse failed, else "not found".
QString language_load_message();
// Empties the loaded table and clears the line counter (tests, and a fresh start).
void reset_ui_texts();

// The built-in English table, parsed from the English language file compiled into the program.
const text_map& builtin_texts();
// The loaded table.
const text_map& loaded_texts();

// "<n> <unit>" with the unit texts of the table; 0xFFFFFFFF gives the infinite text alone.
QString format_duration(uint32_t seconds);

// Text ids carried by widgets and actions. A window or a widget that stands for a dialog of its
// own carries its section (the dialog's template number); controls and actions carry their id and
// variant. A menu carries its menu key.
void set_text_section(QObject* o, uint32_t section);
void set_text_id(QObject* o, uint32_t id, uint32_t variant = 0);
void set_menu_key(QMenu* m, uint32_t key);

// Translates a window: its caption from (section, 0), then every widget below it that carries an
// id, every action that carries one, and every menu that carries a menu key. A widget below it
// with a section of its own is translated with that section. Texts the table does not have stay.
void translate_window(QWidget* w);
// Every item of the menu and, first, of its submenus, from (key, item id, 0).
void translate_menu(QMenu* m, uint32_t key);
// The item of the menu with that id, from (section, id, variant).
void translate_menu_item(QMenu* m, uint32_t section, uint32_t id, uint32_t variant);
// The item at that position (a submenu without an id of its own), from (section, id, 0).
void translate_menu_item_at(QMenu* m, int position, uint32_t section, uint32_t id);

} // namespace tv
