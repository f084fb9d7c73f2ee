// The setup's texts: its own names of dialogs, controls and strings, the built-in English strings,
// the text table loaded from a language file (the payload's "install.lng" or a file named on the
// command line), and how texts reach the wizard's windows.
#pragma once

#include "texts/text_table.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

class QWidget;

namespace tv {

// Dialog template numbers (sections of the text table).
enum : uint32_t {
    IDD_SETUP = 100,
    IDD_SETUP_1_CHECK = 139,
    IDD_SETUP_2_INTRO = 131,
    IDD_SETUP_3_LICENSE = 136,
    IDD_SETUP_4_FOLDER = 132,
    IDD_SETUP_5_WFS = 141,
    IDD_SETUP_5_DS_WARN = 140,
    IDD_SETUP_7_PROGRESS = 137,
    IDD_SETUP_6_DONE = 138,
    IDD_SETUP_9_UPDATE = 134,
};

// Control ids. Some numbers repeat on different dialogs; a text's key is (dialog, control).
enum : uint32_t {
    IDCANCEL_ID = 2,
    IDC_WELCOME = 1000,
    IDC_LINK = 1001,
    IDC_MESSAGE = 1002,
    IDC_LABEL1 = 1004,
    IDC_LABEL2 = 1005,
    IDC_LABEL3 = 1006,
    IDC_PREV = 1007,
    IDC_NEXT = 1008,
    IDC_USERONLY = 1008,
    IDC_DESKTOP = 1009,
    IDC_AUTOLOAD = 1010,
    IDC_FOLDER = 1011,
    IDC_GROUP = 1007,
    IDC_COPY = 1012,
    IDC_QLAUNCH = 1013,
    IDC_STEP = 1013,
    IDC_ACCEPT = 1014,
    IDC_PROGRESS_TEXT = 1018,
    IDC_LAUNCH = 1020,
    IDC_REBOOT = 1021,
    IDC_EULA = 1024,
    IDC_STATIC1 = 1026,
    IDC_STATIC2 = 1027,
    IDC_STATIC3 = 1028,
    IDC_STATIC4 = 1029,
    IDC_TEXT1 = 1034,
    IDC_NO_WFS = 1036,
    IDC_TEXT2 = 1041,
};

// String ids (section 1).
enum : uint32_t {
    IDS_CHECKING = 1,
    IDS_INITIALIZING = 2,
    IDS_E_NEED_WIN2K = 104,
    IDS_E_NEED_ADMIN = 105,
    IDS_E_BAD_HASH = 109,
    IDS_E_NO_TEMP_FOLDER = 110,
    IDS_COPYRIGHT = 111,
    IDS_E_BAD_DS_POLICY = 112,
    IDS_E_BAD_GROUP_NAME = 113,
    IDS_E_BAD_FOLDER = 114,
    IDS_E_BAD_FOLDER__DRIVE = 115,
    IDS_E_BAD_FOLDER__NETWORK = 116,
    IDS_E_BAD_FOLDER__CDROM = 117,
    IDS_E_BAD_FOLDER__FILE = 118,
    IDS_E_BAD_FOLDER__EXISTS = 119,
    IDS_E_REBOOT = 120,
    IDS_E_INSTALL = 121,
    IDS_E_LICENSE = 122,
    IDS_CONFIRM_UPDATE = 123,
    IDS_E_UPDATE = 124,
    IDS_UPDATE_OK = 125,
    IDS_BTN_NEXT = 126,
    IDS_BTN_FINISH = 127,
    IDS_SELECT_FOLDER = 128,
    IDS_READY_TO_INSTALL = 129,
    IDS_BTN_INSTALL = 130,
    IDS_ST_INSTALLING = 131,
    IDS_ST_CREATING_FOLDER = 132,
    IDS_ST_EXTRACTING_APP = 133,
    IDS_ST_CREATING_GROUP = 134,
    IDS_ST_CREATING_SCUTS = 135,
    IDS_ST_EXTRACTING_DRV = 136,
    IDS_ST_INSTALLING_DRV = 137,
    IDS_ST_CONFIGURING_DRV = 138,
    IDS_ST_INSTALLING_REG = 139,
    IDS_ST_UNINSTALL_SETUP = 140,
    IDS_ST_UNINSTALL_DATA = 141,
    IDS_ST_ALL_DONE = 142,
    IDS_ST_PROCEED = 143,
    // Texts of this system's own: a folder that cannot be used at all, the refusal that names it,
    // a folder the setup cannot write to, a setup already running, a language file that failed.
    IDS_E_BAD_FOLDER__PATH = 144,
    IDS_E_FOLDER_REFUSED = 145,
    IDS_E_BAD_FOLDER__READONLY = 146,
    IDS_E_ALREADY_RUNNING = 147,
    IDS_E_LANG_INVALID = 148,
    IDS_USING_LANG = 149,
};

// The id of the first row of the setup's name table with that name, or 0.
uint32_t find_setup_id_name(std::string_view name);

// The built-in English string of that id, or empty.
std::string_view setup_builtin_string(uint32_t id);

// Parses a language file into the setup's table. On failure the table is left empty (every text
// falls back to the built-in ones) and setup_texts_line() names the offending line.
bool ParseSetupTexts(std::string_view bytes);
// Reads a language file of at most 0x40000 bytes and parses it. False when it cannot be read (why
// then names the file and the reason) or does not parse (why names the line).
bool LoadSetupTexts(const std::string& path, std::string* why = nullptr);
// The parse's line counter: the offending line after a failed parse.
uint32_t setup_texts_line();
// Empties the table and the line counter.
void reset_setup_texts();

// The table's text for the key; for section 1 without an entry the built-in string. False (out
// unchanged) when neither exists.
bool SetupText(QString& out, uint32_t section, uint32_t id, uint32_t variant = 0);
// The text, or empty.
QString SetupTextOf(uint32_t section, uint32_t id);
// A string of section 1, with the line ends of a text box ("\r\n") made plain line feeds.
QString setup_string(uint32_t id);
// A string with its one "%s" replaced by arg.
QString setup_format(uint32_t id, const QString& arg);

// Marks a widget as a dialog (its template number) or as a control with an id, for
// ApplyDialogTexts.
void set_setup_section(QWidget* w, uint32_t section);
void set_setup_control(QWidget* w, uint32_t id);
// The dialog's caption from (section, 0, 0) and each marked control below it from (section, id,
// 0); texts the table does not hold stay as they are.
void ApplyDialogTexts(QWidget* dialog);

} // namespace tv
