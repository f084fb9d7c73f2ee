// The setup's text table and its built-in English strings.
#include "setup/wizard_texts.h"

#include "foundation/oshelp.h"
#include "setup/setup_log.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QVariant>
#include <QWidget>

#include <mutex>

namespace tv {

namespace {

// Supplies the setup's texts by numeric id, from a loaded language file where it has them and from
// built-in English otherwise. A language file's bytes go through the parser, which turns names
// into ids with the table below, and the result replaces one shared, mutex-guarded table. Lookups
// search that table first and fall back to the built-in strings for the strings section alone.
// Widgets are tagged with a section and control id beforehand, and ApplyDialogTexts later uses
// those tags to put the texts in place. Two names lead to IDD_SETUP_6_DONE, so a file may use
// either.
constexpr id_name setup_names[] = {
    // Dialogs.
    {IDD_SETUP, "IDD_SETUP"},
    {IDD_SETUP_1_CHECK, "IDD_SETUP_1_CHECK"},
    {IDD_SETUP_2_INTRO, "IDD_SETUP_2_INTRO"},
    {IDD_SETUP_3_LICENSE, "IDD_SETUP_3_LICENSE"},
    {IDD_SETUP_4_FOLDER, "IDD_SETUP_4_FOLDER"},
    {IDD_SETUP_5_WFS, "IDD_SETUP_5_WFS"},
    {IDD_SETUP_5_DS_WARN, "IDD_SETUP_5_DS_WARN"},
    {IDD_SETUP_7_PROGRESS, "IDD_SETUP_7_PROGRESS"},
    {IDD_SETUP_6_DONE, "IDD_SETUP_6_DONE"},
    {IDD_SETUP_6_DONE, "IDD_SETUP_8_DONE"},
    {IDD_SETUP_9_UPDATE, "IDD_SETUP_9_UPDATE"},
    // Controls.
    {IDC_PREV, "IDC_PREV"},
    {IDC_NEXT, "IDC_NEXT"},
    {IDCANCEL_ID, "IDCANCEL"},
    {IDC_WELCOME, "IDC_WELCOME"},
    {IDC_TEXT1, "IDC_TEXT1"},
    {IDC_TEXT2, "IDC_TEXT2"},
    {IDC_COPY, "IDC_COPY"},
    {IDC_ACCEPT, "IDC_ACCEPT"},
    {IDC_LABEL1, "IDC_LABEL1"},
    {IDC_LABEL2, "IDC_LABEL2"},
    {IDC_LABEL3, "IDC_LABEL3"},
    {IDC_AUTOLOAD, "IDC_AUTOLOAD"},
    {IDC_DESKTOP, "IDC_DESKTOP"},
    {IDC_QLAUNCH, "IDC_QLAUNCH"},
    {IDC_USERONLY, "IDC_USERONLY"},
    {IDC_STATIC1, "IDC_STATIC1"},
    {IDC_STATIC2, "IDC_STATIC2"},
    {IDC_STATIC3, "IDC_STATIC3"},
    {IDC_STATIC4, "IDC_STATIC4"},
    {IDC_LAUNCH, "IDC_LAUNCH"},
    {IDC_REBOOT, "IDC_REBOOT"},
    {IDC_MESSAGE, "IDC_MESSAGE"},
    {IDC_NO_WFS, "IDC_NO_WFS"},
    // Strings.
    {IDS_CHECKING, "IDS_CHECKING"},
    {IDS_INITIALIZING, "IDS_INITIALIZING"},
    {IDS_E_NEED_WIN2K, "IDS_E_NEED_WIN2K"},
    {IDS_E_NEED_ADMIN, "IDS_E_NEED_ADMIN"},
    {IDS_E_BAD_HASH, "IDS_E_BAD_HASH"},
    {IDS_E_NO_TEMP_FOLDER, "IDS_E_NO_TEMP_FOLDER"},
    {IDS_COPYRIGHT, "IDS_COPYRIGHT"},
    {IDS_E_BAD_DS_POLICY, "IDS_E_BAD_DS_POLICY"},
    {IDS_E_BAD_GROUP_NAME, "IDS_E_BAD_GROUP_NAME"},
    {IDS_E_BAD_FOLDER, "IDS_E_BAD_FOLDER"},
    {IDS_E_BAD_FOLDER__DRIVE, "IDS_E_BAD_FOLDER__DRIVE"},
    {IDS_E_BAD_FOLDER__NETWORK, "IDS_E_BAD_FOLDER__NETWORK"},
    {IDS_E_BAD_FOLDER__CDROM, "IDS_E_BAD_FOLDER__CDROM"},
    {IDS_E_BAD_FOLDER__FILE, "IDS_E_BAD_FOLDER__FILE"},
    {IDS_E_BAD_FOLDER__EXISTS, "IDS_E_BAD_FOLDER__EXISTS"},
    {IDS_E_REBOOT, "IDS_E_REBOOT"},
    {IDS_E_INSTALL, "IDS_E_INSTALL"},
    {IDS_E_LICENSE, "IDS_E_LICENSE"},
    {IDS_CONFIRM_UPDATE, "IDS_CONFIRM_UPDATE"},
    {IDS_E_UPDATE, "IDS_E_UPDATE"},
    {IDS_UPDATE_OK, "IDS_UPDATE_OK"},
    {IDS_BTN_NEXT, "IDS_BTN_NEXT"},
    {IDS_BTN_FINISH, "IDS_BTN_FINISH"},
    {IDS_SELECT_FOLDER, "IDS_SELECT_FOLDER"},
    {IDS_READY_TO_INSTALL, "IDS_READY_TO_INSTALL"},
    {IDS_BTN_INSTALL, "IDS_BTN_INSTALL"},
    {IDS_ST_INSTALLING, "IDS_ST_INSTALLING"},
    {IDS_ST_CREATING_FOLDER, "IDS_ST_CREATING_FOLDER"},
    {IDS_ST_EXTRACTING_APP, "IDS_ST_EXTRACTING_APP"},
    {IDS_ST_CREATING_GROUP, "IDS_ST_CREATING_GROUP"},
    {IDS_ST_CREATING_SCUTS, "IDS_ST_CREATING_SCUTS"},
    {IDS_ST_EXTRACTING_DRV, "IDS_ST_EXTRACTING_DRV"},
    {IDS_ST_INSTALLING_DRV, "IDS_ST_INSTALLING_DRV"},
    {IDS_ST_CONFIGURING_DRV, "IDS_ST_CONFIGURING_DRV"},
    {IDS_ST_INSTALLING_REG, "IDS_ST_INSTALLING_REG"},
    {IDS_ST_UNINSTALL_SETUP, "IDS_ST_UNINSTALL_SETUP"},
    {IDS_ST_UNINSTALL_DATA, "IDS_ST_UNINSTALL_DATA"},
    {IDS_ST_ALL_DONE, "IDS_ST_ALL_DONE"},
    {IDS_ST_PROCEED, "IDS_ST_PROCEED"},
    {IDS_E_BAD_FOLDER__PATH, "IDS_E_BAD_FOLDER__PATH"},
    {IDS_E_FOLDER_REFUSED, "IDS_E_FOLDER_REFUSED"},
    {IDS_E_BAD_FOLDER__READONLY, "IDS_E_BAD_FOLDER__READONLY"},
    {IDS_E_ALREADY_RUNNING, "IDS_E_ALREADY_RUNNING"},
    {IDS_E_LANG_INVALID, "IDS_E_LANG_INVALID"},
    {IDS_USING_LANG, "IDS_USING_LANG"},
};

// The view points at a string literal, which lives as long as the program, so rows can be handed
// out without copying.
struct builtin_string {
    uint32_t id;
    std::string_view text;
};

// Ids without a row here, such as those of dialogs and controls, have no fallback. A row with an
// empty text would count as missing, because SetupText tests for emptiness. A text holds at most
// one %s or %d, which is as many as setup_format fills in.
constexpr builtin_string builtin_strings[] = {
    {IDS_CHECKING, "Checking an integrity of this installation package .."},
    {IDS_INITIALIZING, "Initializing installer .."},
    {IDS_E_NEED_WIN2K,
     "This application can only be installed on a Linux system with the TUN/TAP network device "
     "(/dev/net/tun)."},
    {IDS_E_NEED_ADMIN,
     "You started the setup without administrative rights. Tervane Setup\nneeds root, because it "
     "installs the Tervane network adapter and\nits service.\n\nPlease start it again as root "
     "(for example with sudo or pkexec)."},
    {IDS_E_BAD_HASH, "Installation package appears to be corrupted."},
    {IDS_E_NO_TEMP_FOLDER, "Failed to create temporary folder."},
    {IDS_COPYRIGHT, "Copyright (c) Coravell Linkworks. All rights reserved."},
    {IDS_E_BAD_DS_POLICY,
     "This system does not allow the installation of the Tervane network adapter.\n\nPlease check "
     "that the TUN/TAP device can be used here, then run this setup again."},
    {IDS_E_BAD_GROUP_NAME,
     "The specified menu folder name is incorrect\n(The name must contain at least one "
     "non-whitespace character)"},
    {IDS_E_BAD_FOLDER, "Specified installation path appears to be incorrect.\n%s\nWould you like "
                       "to proceed anyway ?"},
    {IDS_E_BAD_FOLDER__DRIVE, "(Invalid drive)\n"},
    {IDS_E_BAD_FOLDER__NETWORK, "(Cannot install on network drive)\n"},
    {IDS_E_BAD_FOLDER__CDROM, "(Cannot install on CD-ROM drive)\n"},
    {IDS_E_BAD_FOLDER__FILE, "(Path specifies existing file)\n"},
    {IDS_E_BAD_FOLDER__EXISTS, "(Path specifies existing folder)\n"},
    {IDS_E_REBOOT,
     "Failed to restart the computer. Please restart it yourself at your convenience."},
    {IDS_E_INSTALL, "Setup has failed. All changes made to your system will be undone.\n\nPlease "
                    "visit https://www.tervane.net/support for help."},
    {IDS_E_LICENSE, "Unable to load end-user license agreement.\nThe setup will now exit."},
    {IDS_CONFIRM_UPDATE, "Tervane version %s has been detected on your computer. \n\nWould you "
                         "like to proceed with an update ?"},
    {IDS_E_UPDATE, "You got lucky - an update failed.\nPlease complain to us at once."},
    {IDS_UPDATE_OK, "Tervane has been successfully updated."},
    {IDS_BTN_NEXT, "&Next >"},
    {IDS_BTN_FINISH, "Fi&nish"},
    {IDS_SELECT_FOLDER, "Please select target folder"},
    {IDS_READY_TO_INSTALL, "Ready to install Tervane. To continue, click Install.\r\n"},
    {IDS_BTN_INSTALL, "I&nstall"},
    {IDS_ST_INSTALLING, "Installing Tervane, please wait .."},
    {IDS_ST_CREATING_FOLDER, "Creating program folder .."},
    {IDS_ST_EXTRACTING_APP, "Extracting program files .."},
    {IDS_ST_CREATING_GROUP, "Creating the applications menu folder .."},
    {IDS_ST_CREATING_SCUTS, "Creating menu entries and shortcuts .."},
    {IDS_ST_EXTRACTING_DRV, "Extracting the Tervane adapter tool .."},
    {IDS_ST_INSTALLING_DRV, "Installing the Tervane network adapter .."},
    {IDS_ST_CONFIGURING_DRV, "Configuring Tervane network adapter .."},
    {IDS_ST_INSTALLING_REG, "Writing Tervane's entries in the settings store .."},
    {IDS_ST_UNINSTALL_SETUP, "Setting up uninstaller .."},
    {IDS_ST_UNINSTALL_DATA, "Saving uninstaller information .."},
    {IDS_ST_ALL_DONE, "Tervane client software has been successfully installed."},
    {IDS_ST_PROCEED, "Click Next to proceed."},
    {IDS_E_BAD_FOLDER__PATH,
     "(The folder must be a full path other than '/', without '..')\n"},
    {IDS_E_FOLDER_REFUSED, "Specified installation path cannot be used.\n%s"},
    {IDS_E_BAD_FOLDER__READONLY, "(No write access to this folder)\n"},
    {IDS_E_ALREADY_RUNNING, "Another Tervane setup is running already.\nPlease wait until it "
                            "has finished, then try again."},
    {IDS_E_LANG_INVALID, "Invalid language file. Line %d."},
    {IDS_USING_LANG, "Using the following language file:\n%s"},
};

// The lock guards both the table and the line number of the last parse. Each function that touches
// either takes it for itself, and std::mutex is not recursive, so none of them may be called with
// it held.
struct texts_state {
    std::mutex lock;
    text_map table;
    uint32_t line = 0;
};

// Built on first use, which the language makes safe across threads and independent of the order in
// which other globals are set up.
texts_state& texts() {
    static texts_state s;
    return s;
}

// The setters and ApplyDialogTexts must agree on these keys; a widget tagged under another name
// would be passed over.
const char* const section_property = "setup_section";
const char* const control_property = "setup_control";

QString from_utf8(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

// Compares whole names, case-sensitively, and is handed to parse_language_file as its name lookup.
// 0 stands for an unknown name, so no row may use it as an id.
uint32_t find_setup_id_name(std::string_view name) {
    for (const id_name& row : setup_names)
        if (name == row.name)
            return row.id;
    return 0;
}

std::string_view setup_builtin_string(uint32_t id) {
    for (const builtin_string& s : builtin_strings)
        if (s.id == id)
            return s.text;
    return {};
}

// Parses into a local table before taking the lock, so a reader sees the old texts or the new ones
// and never a half-filled table. The line number is stored on success as well as on failure.
bool ParseSetupTexts(std::string_view bytes) {
    text_map table;
    language_parse_result r = parse_language_file(bytes, table, find_setup_id_name);
    texts_state& s = texts();
    std::lock_guard<std::mutex> g(s.lock);
    s.line = r.line;
    if (!r.ok) {
        // A bad file also drops the texts of an earlier good one, which brings lookups back to the
        // built-in English instead of a stale language.
        s.table.clear();
        setup_log("ParseSetupTexts(): line %u: %s\n", r.line, r.error.c_str());
        return false;
    }
    s.table = std::move(table);
    return true;
}

// The two failures differ in what they leave behind: an unreadable or too large file leaves the
// current table and line as they were, while a file that does not parse clears the table. why may
// be null, and is written on failure only.
bool LoadSetupTexts(const std::string& path, std::string* why) {
    std::string data;
    if (!read_file(path, data, language_file_max_bytes)) {
        std::string reason = path + ": cannot be read, or is larger than " +
                             std::to_string(language_file_max_bytes) + " bytes";
        setup_log("LoadSetupTexts(): %s\n", reason.c_str());
        if (why != nullptr)
            *why = reason;
        return false;
    }
    if (!ParseSetupTexts(data)) {
        // ParseSetupTexts has released the lock by now, so setup_texts_line can take it to fetch
        // the number just stored.
        if (why != nullptr)
            *why = path + ": invalid at line " + std::to_string(setup_texts_line());
        return false;
    }
    return true;
}

uint32_t setup_texts_line() {
    texts_state& s = texts();
    std::lock_guard<std::mutex> g(s.lock);
    return s.line;
}

// After this, strings come from the built-in English again and dialog or control lookups find
// nothing until another file is parsed.
void reset_setup_texts() {
    texts_state& s = texts();
    std::lock_guard<std::mutex> g(s.lock);
    s.table.clear();
    s.line = 0;
}

// Returns false and leaves out untouched when nothing is found. With an empty table, IDS_BTN_NEXT
// in the strings section gives "&Next >", while the same id under a dialog's section gives false.
// The built-in strings have no variants, so the fallback answers alike for any variant.
bool SetupText(QString& out, uint32_t section, uint32_t id, uint32_t variant) {
    {
        texts_state& s = texts();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.table.find(text_key{section, id, variant});
        if (it != s.table.end()) {
            // Copied into out while the lock is held, since another parse could replace the table
            // and free the bytes it refers to.
            out = QString::fromUtf8(it->second.data(), static_cast<qsizetype>(it->second.size()));
            return true;
        }
    }
    if (section != text_section_strings)
        return false;
    std::string_view builtin = setup_builtin_string(id);
    if (builtin.empty())
        return false;
    out = from_utf8(builtin);
    return true;
}

// A missing text comes back as an empty string, so callers that must tell the two apart need
// SetupText.
QString SetupTextOf(uint32_t section, uint32_t id) {
    QString text;
    SetupText(text, section, id);
    return text;
}

// Drops carriage returns, so "\r\n" in a text, as in IDS_READY_TO_INSTALL, becomes a plain "\n".
QString setup_string(uint32_t id) {
    return SetupTextOf(text_section_strings, id).remove(QLatin1Char('\r'));
}

QString setup_format(uint32_t id, const QString& arg) {
    QString text = setup_string(id);
    qsizetype at = text.indexOf(QLatin1String("%s"));
    if (at < 0)
        at = text.indexOf(QLatin1String("%d"));
    if (at >= 0)
        text.replace(at, 2, arg);
    return text;
}

void set_setup_section(QWidget* w, uint32_t section) {
    w->setProperty(section_property, QVariant::fromValue(section));
}

// An id of 0 amounts to no tag, as ApplyDialogTexts skips it; 0 is the id it uses for the dialog's
// title.
void set_setup_control(QWidget* w, uint32_t id) {
    w->setProperty(control_property, QVariant::fromValue(id));
}

// Needs the tags set first. It can run again after another language is loaded, but a text the new
// table lacks leaves the widget showing its previous one.
void ApplyDialogTexts(QWidget* dialog) {
    bool ok = false;
    uint32_t section = dialog->property(section_property).toUInt(&ok);
    if (!ok)
        return;
    QString text;
    if (SetupText(text, section, 0, 0))
        dialog->setWindowTitle(text);
    // findChildren goes through all levels, so the controls of nested pages turn up here too and
    // have to be sorted out below.
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        uint32_t id = w->property(control_property).toUInt(&ok);
        if (!ok || id == 0)
            continue;
        // A control of another dialog inside this one (a page of the frame) keeps its own texts.
        QWidget* owner = w->parentWidget();
        // Climbs to the nearest ancestor that carries a section. For a label on a tagged page
        // inside the frame, the climb stops at the page, which is not the dialog, so the label is
        // skipped. It starts at the parent, so a section set on the control itself does not count.
        while (owner != nullptr && owner != dialog && !owner->property(section_property).isValid())
            owner = owner->parentWidget();
        if (owner != dialog)
            continue;
        if (!SetupText(text, section, id, 0))
            continue;
        // SetupText returns the text as stored, unlike setup_string, so carriage returns are
        // removed here as well.
        text.remove(QLatin1Char('\r'));
        // QAbstractButton covers push buttons, check boxes and radio buttons alike. A tagged
        // widget of a kind not listed here keeps its text without notice, so a new kind of control
        // needs its own branch.
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->setText(text);
        else if (auto* l = qobject_cast<QLabel*>(w))
            l->setText(text);
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            g->setTitle(text);
    }
}

} // namespace tv
