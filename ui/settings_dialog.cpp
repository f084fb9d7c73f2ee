// The settings dialog.
#include "ui/settings_dialog.h"

#include "engine/session_state.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/bytes.h"
#include "foundation/text.h"
#include "transport/rsa.h"
#include "ui/main_window.h"
#include "ui/service_dialogs.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <set>

namespace tv {

namespace {

// Control ids the language file may name for these pages.
enum : uint32_t {
    idc_version = 1080,
    idc_account = 1244,
    idc_nickname = 1084,
    idc_type = 1087,
    idc_details = 1349,
    idc_format = 1113,
    idc_keys = 1279,
    id_copy_fingerprint = 32867,
    id_remove_key = 32869,
    idm_fingerprint = 153,
};

// Stands in for a custom label format that the user left empty; accept() puts it in before
// storing.
constexpr const char* default_label_format = "$NICK ($ADDR)";
constexpr const char* web_site = "https://www.tervane.net";

// The text of (section, id, variant) from the language, else the built-in caption.
QString text_or(uint32_t section, uint32_t id, uint32_t variant, const QString& fallback) {
    // An entry that is found but empty counts as missing, so a caption does not go blank because
    // of a bare entry in the language.
    QString t;
    if (lookup_window_text(t, section, id, variant) && !t.isEmpty())
        return t;
    return fallback;
}

QCheckBox* check(QWidget* page, uint32_t id, const QString& caption) {
    auto* c = new QCheckBox(caption, page);
    set_text_id(c, id);
    return c;
}

QRadioButton* radio(QWidget* page, uint32_t id, const QString& caption) {
    auto* r = new QRadioButton(caption, page);
    set_text_id(r, id);
    return r;
}

QPushButton* button(QWidget* page, uint32_t id, const QString& caption) {
    auto* b = new QPushButton(caption, page);
    set_text_id(b, id);
    // In a QDialog a push button is auto-default unless told otherwise, and would take the Enter
    // key from OK while it has the focus.
    b->setAutoDefault(false);
    return b;
}

QGroupBox* group(QWidget* page, uint32_t id, const QString& caption) {
    auto* g = new QGroupBox(caption, page);
    set_text_id(g, id);
    set_bold_title(g);
    return g;
}

// The page list's pictures, one per page, drawn here.
QIcon page_icon(int page) {
    QPixmap pm(32, 32);
    // A new QPixmap has undefined contents, so it is cleared before anything is drawn on it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x1F, 0x4E, 0x79), light(0xDD, 0xEB, 0xF7);
    p.setPen(QPen(ink, 2));
    p.setBrush(light);
    switch (page) {
    case settings_dialog::page_status: // an "i" in a circle
        p.drawEllipse(QRectF(4, 4, 24, 24));
        p.setBrush(ink);
        p.drawEllipse(QRectF(14.5, 8.5, 3, 3));
        p.drawRect(QRectF(15, 14, 2, 9));
        break;
    case settings_dialog::page_window: // a window with its title bar
        p.drawRect(QRectF(4, 6, 24, 20));
        p.setBrush(ink);
        p.drawRect(QRectF(4, 6, 24, 5));
        break;
    case settings_dialog::page_system: { // a cog
        p.save();
        p.translate(16, 16);
        p.setBrush(ink);
        // Eight teeth, 45 degrees apart, make the full 360. The origin is the icon's centre, so a
        // tooth reaches from radius 7 to 13, and the disc drawn afterwards, of radius 9, covers
        // the inner ends.
        for (int i = 0; i < 8; ++i) {
            p.drawRect(QRectF(-2, -13, 4, 6));
            p.rotate(45);
        }
        // The disc and the hole below are given in icon coordinates again, so the shifted and
        // turned system has to be dropped first.
        p.restore();
        p.setBrush(light);
        p.drawEllipse(QRectF(7, 7, 18, 18));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(12, 12, 8, 8));
        break;
    }
    case settings_dialog::page_security: { // a shield
        QPainterPath s;
        s.moveTo(16, 3);
        s.lineTo(27, 7);
        s.cubicTo(27, 18, 22, 25, 16, 29);
        s.cubicTo(10, 25, 5, 18, 5, 7);
        s.closeSubpath();
        p.drawPath(s);
        p.drawLine(QPointF(11, 16), QPointF(15, 20));
        p.drawLine(QPointF(15, 20), QPointF(22, 11));
        break;
    }
    case settings_dialog::page_messaging: { // a speech bubble
        QPainterPath s;
        s.addRoundedRect(QRectF(3, 5, 26, 17), 5, 5);
        s.moveTo(9, 21);
        s.lineTo(8, 28);
        s.lineTo(15, 21);
        // The tail starts at y 21, inside the bubble that ends at 22. Merging the two shapes
        // leaves one outline; otherwise the bubble's lower edge would be drawn across the tail.
        p.drawPath(s.simplified());
        p.setBrush(ink);
        for (int x : {10, 16, 22})
            p.drawEllipse(QRectF(x - 1.5, 12, 3, 3));
        break;
    }
    default: // presence: a person
        p.drawEllipse(QRectF(11, 4, 10, 10));
        // Qt counts angles in sixteenths of a degree, so 180 * 16 is half a turn,
        // counter-clockwise from three o'clock. That gives the upper half of the circle, the
        // shoulders; its lower half would lie outside the icon.
        p.drawChord(QRectF(5, 16, 22, 22), 0, 180 * 16);
        p.setBrush(QColor(0x2E, 0x8B, 0x57));
        p.setPen(QPen(Qt::white, 1.5));
        p.drawEllipse(QRectF(21, 19, 9, 9));
        break;
    }
    return QIcon(pm);
}

std::string to_utf8(const QString& s) {
    // The length comes from the byte array and not from a terminator, so a zero character inside
    // the text survives the conversion.
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

} // namespace

QString version_text(const ui_settings& ui, bool service_mode) {
    const version_num& v = ui.program_version;
    QString t = QStringLiteral("%1.%2.%3.%4").arg(v.major).arg(v.minor).arg(v.build).arg(v.revision);
    if (service_mode)
        t += ui_text(ids::IDS_AS_SERVICE);
    return t;
}

// The state is looked at first: when offline, or in state 2, the answer is "none" whatever io_mode
// holds. In the other states io_mode decides, and a value without a case here also reads as
// "none".
QString connection_type_text(uint32_t state, uint32_t io_mode) {
    if (state == uint32_t(session_state::offline) || state == 2)
        return ui_text(ids::IDS_CONN_NONE);
    switch (io_mode) {
    case 1:
        return ui_text(ids::IDS_CONN_NATIVE);
    case 2:
        return ui_text(ids::IDS_CONN_SSL);
    case 4:
        return ui_text(ids::IDS_CONN_SSL_PROXY);
    default:
        return ui_text(ids::IDS_CONN_NONE);
    }
}

// Tries to read the record as a public key in one count form and then in the other, and returns
// the fingerprint of the first reading that fits, in upper-case hex. A record that fits neither
// gives an empty string, not an exception, so a caller such as refresh_keys() can still list the
// row.
QString key_record_fingerprint(const std::string& record) {
    // Key records come with two-byte or four-byte counts depending on where they were kept.
    for (bool compact : {true, false}) {
        // Made anew in each pass and gone at its end, so it has to stand before the reader and
        // stay in scope while the key is read.
        count_form_scope form(compact);
        try {
            msg_reader r(record);
            rsa_public_key key;
            get_rsa_public(r, key);
            // A record read with the wrong count size may still parse by chance. Bytes left over
            // show that, and the next form gets its turn; a parser error has the same effect
            // through the empty handler below.
            if (!r.at_end())
                continue;
            const bytes fp = key_fingerprint(key);
            return QString::fromLatin1(hex_str(fp).c_str()).toUpper();
        } catch (const parser::err&) {
        }
    }
    return {};
}

// Builds every page first, then translates, then loads the values, because load() writes to
// widgets of all pages and takes one translated caption as a template. The navigation signal and
// the timer are connected after that, when there is something to show. The api, cfg and ui objects
// are kept by reference and are used until the dialog is gone.
settings_dialog::settings_dialog(session_api& api, config_store& cfg, ui_settings& ui,
                                 settings_env env, QWidget* parent)
    : QDialog(parent), m_api(api), m_cfg(cfg), m_ui(ui), m_env(std::move(env)) {
    set_text_section(this, ids::IDD_CONFIG);
    setWindowTitle(QStringLiteral("Status and Configuration"));
    setObjectName(QStringLiteral("settings"));

    m_list = new QListWidget(this);
    set_text_id(m_list, 0); // the items are set below, by variant
    m_list->setIconSize(QSize(32, 32));
    m_list->setFixedWidth(130);
    m_list->setSpacing(2);
    // The style's focus frame is drawn in the selection's own colour, on the selection: the list
    // shows that it has the keyboard by its border instead.
    m_list->setStyleSheet(QStringLiteral("QListWidget { border: 1px solid #8a8a8a; }"
                                         "QListWidget:focus { border: 2px solid #1f4e79; }"));
    m_pages = new QStackedWidget(this);

    // Created in this order; listed in the order of page_index.
    QWidget* made[page_count] = {};
    // The pages are made without a parent; m_pages takes ownership when they are added below.
    made[page_status] = make_status_page();
    made[page_window] = make_window_page();
    made[page_messaging] = make_messaging_page();
    made[page_system] = make_system_page();
    made[page_presence] = make_presence_page();
    made[page_security] = make_security_page();
    // This table and the two below are read with the same page index and must stay in step. Entry
    // 3, for example, is the security page: section IDD_CONFIG_SEC, variant 6, caption "Security".
    // The variants do not follow the page order, so they cannot be worked out from the index.
    const uint32_t sections[page_count] = {ids::IDD_CONFIG_INF, ids::IDD_CONFIG_WIN,
                                           ids::IDD_CONFIG_SYS, ids::IDD_CONFIG_SEC,
                                           ids::IDD_CONFIG_MSG, ids::IDD_CONFIG_STA};
    const uint32_t variants[page_count] = {1, 2, 3, 6, 4, 5};
    const char* names[page_count] = {"Status", "Window", "System", "Security", "Messaging",
                                     "Presence"};
    // One pass adds page i to the stack and row i to the list, so that a list row can be used
    // directly as a stack index, as show_page() does.
    for (int i = 0; i < page_count; ++i) {
        set_text_section(made[i], sections[i]);
        m_pages->addWidget(made[i]);
        // Pages start disabled; show_page() enables the one it shows and disables the one it
        // leaves.
        made[i]->setEnabled(false);
        auto* item = new QListWidgetItem(
            page_icon(i), text_or(ids::IDD_CONFIG, ids::IDC_LIST, variants[i], names[i]), m_list);
        item->setSizeHint(QSize(120, 44));
    }

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    set_text_id(ok, ids::IDOK);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    set_text_id(cancel, ids::IDCANCEL);
    // The edits in the widgets reach m_cfg and m_ui in accept(). Some actions do not wait for OK:
    // removing a key, changing the nickname and the service button act when they are used.
    connect(ok, &QPushButton::clicked, this, &settings_dialog::accept);
    connect(cancel, &QPushButton::clicked, this, &settings_dialog::reject);

    auto* body = new QHBoxLayout;
    body->addWidget(m_list);
    body->addWidget(m_pages, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* top = new QVBoxLayout(this);
    top->addLayout(body, 1);
    top->addLayout(buttons);

    // Has to come after the pages, buttons and text ids exist, since it works on the dialog as
    // built so far.
    translate_window(this);
    load();

    connect(m_list, &QListWidget::currentRowChanged, this, &settings_dialog::show_page);
    m_list->setCurrentRow(0);
    // If row 0 was already current, the call above sends no signal and page 0 would stay disabled.
    // If the signal did come, this second call finds the page shown and enabled and returns.
    show_page(0);
    // The connection can change while the dialog is open, so the status page is read again every
    // second. The timer is a child of the dialog and goes with it.
    m_status_timer = new QTimer(this);
    connect(m_status_timer, &QTimer::timeout, this, &settings_dialog::refresh_status_page);
    m_status_timer->start(1000);
    resize(660, 440);
}

settings_dialog::~settings_dialog() = default;

QWidget* settings_dialog::page(int index) const { return m_pages->widget(index); }

int settings_dialog::current_page() const { return m_pages->currentIndex(); }

void settings_dialog::show_page(int index) {
    // The list reports row -1 when it has no current row; that and any other index without a page
    // are ignored.
    if (index < 0 || index >= page_count)
        return;
    QWidget* old = m_pages->currentWidget();
    QWidget* next = m_pages->widget(index);
    // Being current is not enough to stop here. On the first call the stack already stands on page
    // 0, so old and next are the same widget, but it is still disabled and has to go through the
    // steps below.
    if (old == next && next->isEnabled())
        return;
    if (old != nullptr)
        old->setEnabled(false);
    // Must follow the disabling of the old page: on the first call both are the same widget, and
    // the reverse order would leave it disabled.
    next->setEnabled(true);
    m_pages->setCurrentIndex(index);
    // Keeps the list in step when the page was not chosen there. The row change calls this
    // function again, but by now the page is current and enabled, so the inner call returns at
    // once.
    if (m_list->currentRow() != index)
        m_list->setCurrentRow(index);
    refresh_dependents(); // a page enabled again takes its own rules for its controls
}

QWidget* settings_dialog::make_status_page() {
    auto* p = new QWidget;
    auto* g = new QGridLayout(p);
    auto label = [p](uint32_t id, const QString& caption) {
        auto* l = new QLabel(caption, p);
        set_text_id(l, id);
        return l;
    };
    m_version = new QLabel(p);
    m_account = new QLabel(p);
    m_nickname = new QLabel(p);
    m_type = new QLabel(p);
    // Lets the user select and copy the values, by mouse or by keyboard.
    for (QLabel* l : {m_version, m_account, m_nickname, m_type})
        l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    g->addWidget(label(ids::IDC_LABEL1, QStringLiteral("Version:")), 0, 0);
    g->addWidget(m_version, 0, 1, 1, 2);
    g->addWidget(label(ids::IDC_LABEL2, QStringLiteral("Account:")), 1, 0);
    g->addWidget(m_account, 1, 1, 1, 2);
    g->addWidget(label(ids::IDC_LABEL3, QStringLiteral("Nickname:")), 2, 0);
    g->addWidget(m_nickname, 2, 1);
    nick_button = button(p, ids::IDC_CHANGE_NICK, QStringLiteral("Change nickname .."));
    g->addWidget(nick_button, 2, 2);
    g->addWidget(label(ids::IDC_LABEL4, QStringLiteral("Type:")), 3, 0);
    g->addWidget(m_type, 3, 1);
    connection_button = button(p, idc_details, QStringLiteral("Detailed configuration .."));
    g->addWidget(connection_button, 3, 2);
    g->setColumnStretch(1, 1);
    g->setRowStretch(4, 1);
    // A callback that the environment did not supply leaves its button disabled, so the button
    // does not invite a click that would do nothing.
    nick_button->setEnabled(bool(m_env.change_nickname));
    connection_button->setEnabled(bool(m_env.connection_preferences));
    connect(nick_button, &QPushButton::clicked, this, &settings_dialog::change_nickname);
    connect(connection_button, &QPushButton::clicked, this, [this] {
        if (m_env.connection_preferences)
            m_env.connection_preferences(this);
    });
    return p;
}

QWidget* settings_dialog::make_window_page() {
    auto* p = new QWidget;
    auto* v = new QVBoxLayout(p);
    taskbar = check(p, ids::IDC_TRAY_ONLY, QStringLiteral("Sho&w application window in the taskbar"));
    hide_offlines = check(p, ids::IDC_HIDE_OFFLINES, QStringLiteral("Hide &offline network members"));
    confirm_exit = check(p, ids::IDC_CONFIRM_EXIT, QStringLiteral("Confirm &exit"));
    confirm_evict = check(p, ids::IDC_CONFIRM_EVICT, QStringLiteral("Confirm e&victing a member"));
    for (QWidget* w : {static_cast<QWidget*>(taskbar), static_cast<QWidget*>(hide_offlines),
                       static_cast<QWidget*>(confirm_exit), static_cast<QWidget*>(confirm_evict)})
        v->addWidget(w);
    auto* labels = group(p, ids::IDC_LABEL1, QStringLiteral("Member labels"));
    auto* lv = new QVBoxLayout(labels);
    label_group = new QButtonGroup(p);
    const QString captions[3] = {QStringLiteral("&Address"), QStringLiteral("&Nickname"),
                                 QStringLiteral("&Custom:")};
    const uint32_t rids[3] = {ids::IDC_LABEL_ADDR, ids::IDC_LABEL_NICK, ids::IDC_LABEL_CUST};
    for (int i = 0; i < 3; ++i) {
        auto* r = radio(labels, rids[i], captions[i]);
        // The button id is the stored label type less one: address 0, nickname 1, custom 2. load()
        // and accept() convert between the two, and refresh_dependents() tests for 2.
        label_group->addButton(r, i);
        lv->addWidget(r);
    }
    label_format = new QLineEdit(labels);
    set_text_id(label_format, 0);
    // The field has no caption of its own, so a screen reader would otherwise have no name for it.
    label_format->setAccessibleName(QStringLiteral("Custom label format"));
    lv->addWidget(label_format);
    v->addWidget(labels);
    auto* row = new QHBoxLayout;
    auto* dl = new QLabel(QStringLiteral("&Double-click on a member:"), p);
    set_text_id(dl, ids::IDC_LABEL2);
    dbl_click = new QComboBox(p);
    // The mnemonic in the label's text moves the focus to the combo box through this link.
    dl->setBuddy(dbl_click);
    row->addWidget(dl);
    row->addWidget(dbl_click, 1);
    v->addLayout(row);
    v->addStretch(1);
    // idClicked comes from the user's clicks and not from setChecked(), so load() can set the
    // buttons without setting this off and calls refresh_dependents() itself at its end.
    connect(label_group, &QButtonGroup::idClicked, this, [this] { refresh_dependents(); });
    return p;
}

QWidget* settings_dialog::make_system_page() {
    auto* p = new QWidget;
    auto* v = new QVBoxLayout(p);
    auto_start = check(p, ids::IDC_AUTO_START, QStringLiteral("Start Tervane when I log in"));
    auto_update = check(p, ids::IDC_AUTO_UPDATE, QStringLiteral("&Update automatically"));
    keep_driver = check(p, ids::IDC_KEEP_DRIVER_ENABLED,
                        QStringLiteral("Do not disable network adapter on exit"));
    disable_upnp = check(p, ids::IDC_DISABLE_UPNP, QStringLiteral("Disable U&PnP port mapping"));
    for (QWidget* w : {static_cast<QWidget*>(auto_start), static_cast<QWidget*>(auto_update),
                       static_cast<QWidget*>(keep_driver), static_cast<QWidget*>(disable_upnp)})
        v->addWidget(w);
    v->addSpacing(8);
    service_button = button(p, ids::IDC_SERVICE, QStringLiteral("Run Tervane as a se&rvice .."));
    master_button = button(p, ids::IDC_CHANGE_PASS, QStringLiteral("Set Master Password .."));
    folder_button = button(p, ids::IDC_GOTO_CONFIG, QStringLiteral("Open configuration folder .."));
    // A row of its own with a stretch at the end keeps each button at its natural width instead of
    // the width of the page.
    for (QPushButton* b : {service_button, master_button, folder_button}) {
        auto* row = new QHBoxLayout;
        row->addWidget(b);
        row->addStretch(1);
        v->addLayout(row);
    }
    v->addStretch(1);
    master_button->setEnabled(bool(m_env.master_password));
    folder_button->setEnabled(bool(m_env.open_folder));
    connect(service_button, &QPushButton::clicked, this, &settings_dialog::service_clicked);
    connect(master_button, &QPushButton::clicked, this, [this] {
        // The state is read at the time of the click, since the session may have gone offline
        // while the dialog was open. Without an online session the user gets a message, provided
        // there is a message box service, and the password dialog is not opened.
        if (session_state(m_api.state) != session_state::online) {
            if (m_env.boxes != nullptr)
                m_env.boxes->inform(ui_text(ids::IDS_PASS_E_ONLINE));
            return;
        }
        if (m_env.master_password)
            m_env.master_password(this);
    });
    connect(folder_button, &QPushButton::clicked, this, [this] {
        if (m_env.open_folder)
            m_env.open_folder(m_ui.config_folder);
    });
    return p;
}

QWidget* settings_dialog::make_security_page() {
    auto* p = new QWidget;
    auto* v = new QVBoxLayout(p);
    block_ms = check(p, ids::IDC_DISABLE_WFS,
                     QStringLiteral("Block SMB/NetBIOS &file sharing and other often attacked "
                                    "services"));
    block_default = check(p, ids::IDC_BLOCK_BY_DEFAULT,
                          QStringLiteral("&Block traffic from new members by default"));
    v->addWidget(block_ms);
    v->addWidget(block_default);
    m_keys = new QTreeWidget(p);
    set_text_id(m_keys, 0);
    m_keys->setObjectName(QStringLiteral("keys"));
    m_keys->setColumnCount(2);
    m_keys->setHeaderLabels({QStringLiteral("Identity"), QStringLiteral("Key fingerprint")});
    m_keys->setRootIsDecorated(false);
    m_keys->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Qt then reports a right click as a signal with the position in the viewport's coordinates,
    // which is what key_menu() expects.
    m_keys->setContextMenuPolicy(Qt::CustomContextMenu);
    m_keys->setAccessibleName(QStringLiteral("Cached keys"));
    v->addWidget(m_keys, 1);
    connect(m_keys, &QTreeWidget::customContextMenuRequested, this, &settings_dialog::key_menu);
    // F5 reads the list again; the menu key opens the row's menu.
    auto* f5 = new QAction(m_keys);
    f5->setShortcut(Qt::Key_F5);
    // Limits F5 to the time when the key list itself has the focus.
    f5->setShortcutContext(Qt::WidgetShortcut);
    m_keys->addAction(f5);
    connect(f5, &QAction::triggered, this, &settings_dialog::refresh_keys);
    auto* menu_key = new QAction(m_keys);
    menu_key->setShortcuts({QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)});
    menu_key->setShortcutContext(Qt::WidgetShortcut);
    m_keys->addAction(menu_key);
    connect(menu_key, &QAction::triggered, this, [this] {
        // key_menu() finds its row by position, so the keyboard passes the middle of the current
        // row. Without a current row no menu opens.
        if (QTreeWidgetItem* item = m_keys->currentItem())
            key_menu(m_keys->visualItemRect(item).center());
    });
    return p;
}

QWidget* settings_dialog::make_messaging_page() {
    auto* p = new QWidget;
    auto* v = new QVBoxLayout(p);
    auto* chat = group(p, ids::IDC_LABEL1, QStringLiteral("Chat"));
    auto* cv = new QVBoxLayout(chat);
    im_enable = check(chat, ids::IDC_IM_ENABLE, QStringLiteral("Enable"));
    im_taskbar = check(chat, ids::IDC_IM_TASKBAR, QStringLiteral("Show &chat windows in taskbar"));
    im_mode = new QButtonGroup(p);
    auto* blink = radio(chat, ids::IDC_IM_BLINK, QStringLiteral("&Flash the tray icon on a new message"));
    auto* display = radio(chat, ids::IDC_IM_DISPLAY, QStringLiteral("&Open the chat window on a new message"));
    // Id 0 is flashing and id 1 is opening the window; load() picks the button from im_blink and
    // accept() stores im_blink as "id 0 is checked".
    im_mode->addButton(blink, 0);
    im_mode->addButton(display, 1);
    im_sound = check(chat, ids::IDC_IM_SOUND, QStringLiteral("Play a &sound"));
    im_no_typing = check(chat, ids::IDC_IM_NO_TYPING, QStringLiteral("Do not send &typing notices"));
    im_log = check(chat, ids::IDC_IM_LOG, QStringLiteral("Keep chat logs"));
    for (QWidget* w : {static_cast<QWidget*>(im_enable), static_cast<QWidget*>(im_taskbar),
                       static_cast<QWidget*>(blink), static_cast<QWidget*>(display),
                       static_cast<QWidget*>(im_sound), static_cast<QWidget*>(im_no_typing),
                       static_cast<QWidget*>(im_log)})
        cv->addWidget(w);
    v->addWidget(chat);
    v->addStretch(1);
    connect(im_enable, &QCheckBox::clicked, this, [this] { refresh_dependents(); });
    return p;
}

QWidget* settings_dialog::make_presence_page() {
    auto* p = new QWidget;
    auto* v = new QVBoxLayout(p);
    auto* pres = group(p, ids::IDC_LABEL1, QStringLiteral("Presence"));
    auto* pv = new QVBoxLayout(pres);
    presence = check(pres, ids::IDC_PRESENCE, QStringLiteral("Enable"));
    status_peer = check(pres, ids::IDC_SHOW_PEER_STATUS,
                        QStringLiteral("Show the &status of network members"));
    // The %u is the place for the idle time. It is not filled here: load() keeps the caption as a
    // template and refresh_dependents() puts the number in.
    auto_away = check(pres, ids::IDC_AUTO_AWAY,
                      QStringLiteral("S&witch to Away mode after being idle for %u sec"));
    away_button = button(pres, ids::IDC_AWAY_SEC, QStringLiteral("Change &idle timeout .."));
    pv->addWidget(presence);
    pv->addWidget(status_peer);
    pv->addWidget(auto_away);
    auto* row = new QHBoxLayout;
    row->addSpacing(20);
    row->addWidget(away_button);
    row->addStretch(1);
    pv->addLayout(row);
    v->addWidget(pres);
    auto* web = group(p, ids::IDC_LABEL2, QStringLiteral("Web status indicator"));
    auto* wv = new QVBoxLayout(web);
    web_status = check(web, ids::IDC_WEB_STATUS, QStringLiteral("Enable"));
    wv->addWidget(web_status);
    // The help text is escaped because the label shows rich text, where a "<" or "&" in a
    // translation would be taken as markup. Both places are filled by one arg() call, so a "%1"
    // inside the help text is not replaced in turn.
    auto* link = new QLabel(
        QStringLiteral("<a href=\"%1/status.html\">%2</a>")
            .arg(QLatin1String(web_site), ui_text(ids::IDS_WEB_STATUS_HELP).toHtmlEscaped()),
        web);
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Qt hands the link to the desktop's browser, so no handler for a click is needed here.
    link->setOpenExternalLinks(true);
    wv->addWidget(link);
    v->addWidget(web);
    v->addStretch(1);
    connect(presence, &QCheckBox::clicked, this, [this] { refresh_dependents(); });
    connect(auto_away, &QCheckBox::clicked, this, [this] { refresh_dependents(); });
    connect(away_button, &QPushButton::clicked, this, &settings_dialog::change_idle_interval);
    return p;
}

// Fills the widgets from m_cfg and m_ui and changes neither of them. The dependent states come
// last, because they are worked out from the check boxes, the idle time and the caption template
// set here.
void settings_dialog::load() {
    translate_window(this);
    // The caption the auto-away box had when the page was made carries the interval's place.
    m_away_template = auto_away->text();

    // Window page.
    taskbar->setChecked(!m_ui.tray_only);
    // The box says "hide" while the setting says "show", so the value is inverted here and again
    // in accept(). The taskbar box and tray_only are opposites in the same way.
    hide_offlines->setChecked(!m_ui.show_offlines);
    confirm_exit->setChecked(m_ui.confirm_exit);
    confirm_evict->setChecked(m_ui.confirm_evict);
    // Types 1 to 3 become button ids 0 to 2. Any other type, such as 0, finds no button, and
    // load() then checks none; if it stays that way, accept() stores type 1.
    const int label_index = int(m_cfg.default_peer_info.label_type) - 1;
    if (QAbstractButton* b = label_group->button(label_index))
        b->setChecked(true);
    label_format->setText(from_utf8(m_cfg.default_peer_info.label_format));
    const char* dbl[5] = {"Do nothing", "Ping", "Chat", "Browse shared folders", ""};
    // The fifth entry exists only while a custom menu item is set, and bears its text unless the
    // language has one for variant 5.
    const int items = m_ui.custom_menu_item.empty() ? 4 : 5;
    dbl_click->clear();
    for (int i = 0; i < items; ++i) {
        QString fallback = i == 4 ? from_utf8(m_ui.custom_menu_item) : QString::fromLatin1(dbl[i]);
        dbl_click->addItem(text_or(ids::IDD_CONFIG_WIN, ids::IDC_DBLCLK, uint32_t(i + 1), fallback));
    }
    // A stored choice may point past the list: 4 with no custom item set means four entries, and
    // index 0, "Do nothing", is selected. OK then stores that 0.
    dbl_click->setCurrentIndex(m_ui.dbl_click < uint32_t(items) ? int(m_ui.dbl_click) : 0);

    // System page.
    auto_start->setChecked(m_ui.has_startup_link());
    // In service mode the box is shown unchecked and disabled, whatever is stored; accept() leaves
    // the stored value alone in that mode, so this display does not overwrite it.
    auto_update->setChecked(!m_env.service_mode && m_ui.auto_update);
    // The box is checked when the lowest bit is clear, so a flag that is set means the adapter is
    // not kept.
    keep_driver->setChecked((m_cfg.driver_flags & 1) == 0);
    disable_upnp->setChecked(!m_cfg.upnp);
    // Service mode asks for another variant of the caption, with its own built-in text. In the
    // other mode the fallback is the caption the box already has, so a missing entry changes
    // nothing.
    auto_start->setText(text_or(ids::IDD_CONFIG_SYS, ids::IDC_AUTO_START, m_env.service_mode ? 1 : 0,
                                m_env.service_mode
                                    ? QStringLiteral("Start the Tervane user interface when I log in")
                                    : auto_start->text()));
    if (m_env.service_mode) {
        QString t;
        // The button manages the existing service in this mode, so it needs another caption: the
        // language's variant 2 or, when that is missing or empty, the general text.
        if (!lookup_window_text(t, ids::IDD_CONFIG_SYS, ids::IDC_SERVICE, 2) || t.isEmpty())
            t = ui_text(ids::IDS_MANAGE_SERVICE);
        service_button->setText(t);
    }

    // Messaging page.
    im_enable->setChecked(m_cfg.bits & 0x1000);
    // The names do not match here: m_ui.im_enable backs the box for chat windows in the taskbar,
    // while chat itself is switched by bit 0x1000 of m_cfg.bits, as in the line above.
    im_taskbar->setChecked(m_ui.im_enable);
    im_mode->button(m_ui.im_blink ? 0 : 1)->setChecked(true);
    im_sound->setChecked(m_ui.im_sound);
    im_no_typing->setChecked(m_ui.no_typing);
    im_log->setChecked(m_ui.log_chats);

    // Presence page.
    presence->setChecked(m_ui.presence);
    status_peer->setChecked(m_ui.status_peer);
    auto_away->setChecked(m_ui.auto_away);
    // A working copy: change_idle_interval() alters this number, and the stored one follows when
    // OK is pressed.
    m_idle_sec = m_ui.auto_away_sec;
    web_status->setChecked(m_cfg.bits & 0x1);

    // Security page.
    block_ms->setChecked(m_cfg.block_ms_ports);
    block_default->setChecked(m_cfg.default_peer_info.blocked);

    refresh_status_page();
    refresh_keys();
    refresh_dependents();
}

// Works out the enabled state of the dependent controls, and the auto-away caption, from the
// present check boxes. It can be called at any time and as often as needed; the clicks on the
// leading boxes, load() and show_page() all use it.
void settings_dialog::refresh_dependents() {
    const bool admin = m_env.is_admin;
    label_format->setEnabled(label_group->checkedId() == 2);
    const bool chat = im_enable->isChecked();
    for (QAbstractButton* w : im_mode->buttons())
        w->setEnabled(chat);
    for (QWidget* w : {static_cast<QWidget*>(im_taskbar), static_cast<QWidget*>(im_sound),
                       static_cast<QWidget*>(im_log), static_cast<QWidget*>(im_no_typing)})
        w->setEnabled(chat);
    const bool pres = presence->isChecked();
    status_peer->setEnabled(pres);
    auto_away->setEnabled(pres);
    // Needs both boxes: with presence off the auto-away box may still be checked, but its timeout
    // cannot be changed.
    away_button->setEnabled(pres && auto_away->isChecked());
    // Starts from the template every time, because the caption on show has lost its %u once a
    // number is in. With 300 the text reads "after being idle for 300 sec", and a later 600
    // replaces it cleanly.
    QString caption = m_away_template;
    caption.replace(QStringLiteral("%u"), QString::number(m_idle_sec));
    auto_away->setText(caption);
    auto_update->setEnabled(!m_env.service_mode);
    keep_driver->setEnabled(admin);
}

void settings_dialog::refresh_status_page() {
    m_version->setText(tv::version_text(m_ui, m_env.service_mode));
    m_account->setText(QString::fromStdU16String(ip_to_wstr(m_cfg.identity)));
    m_nickname->setText(from_utf8(m_cfg.nickname));
    m_type->setText(connection_type_text(m_api.state, m_api.io_mode));
    // In service mode the button needs the callback that manages the service; otherwise it needs
    // both the configuration's permission and the callback that switches. In either case the user
    // must also be an administrator. An enabled button still stays inactive while its page is
    // disabled, since Qt lets the parent's state prevail.
    const bool can_switch = m_env.service_mode ? bool(m_env.manage_service)
                                               : (m_cfg.allow_service && bool(m_env.switch_to_service));
    service_button->setEnabled(m_env.is_admin && can_switch);
}

// Builds the list anew: the own key first, then the cached peer keys by address. Items from before
// the call are deleted, so no item pointer may be kept across it.
void settings_dialog::refresh_keys() {
    m_keys->clear();
    struct row {
        uint32_t addr;
        QString who, fingerprint;
    };
    std::vector<row> rows;
    // Address 0 marks the own key. It sorts before every other address, and remove_key() and
    // key_menu() know the row by it.
    rows.push_back({0, QStringLiteral("You"), key_record_fingerprint(m_cfg.own_public_key)});
    struct collect final : peer_key_visitor {
        std::vector<row>* out;
        void on_peer_key(uint32_t addr, const bytes& key) override {
            out->push_back({addr, QString::fromStdU16String(ip_to_wstr(addr)),
                            key_record_fingerprint(key)});
        }
    } v;
    v.out = &rows;
    m_cfg.for_each_peer_key(v);
    // Addresses compare as unsigned numbers. The stable sort keeps rows of equal address in the
    // order they were added, so the own key, added first, stays on top.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row& a, const row& b) { return a.addr < b.addr; });
    for (const row& r : rows) {
        auto* item = new QTreeWidgetItem(m_keys, {r.who, r.fingerprint});
        // The address travels with the row, so removing a key needs no second table and does not
        // depend on the text shown.
        item->setData(0, Qt::UserRole, r.addr);
        item->setToolTip(1, r.fingerprint);
    }
    m_keys->resizeColumnToContents(0);
    m_keys->setColumnWidth(0, m_keys->columnWidth(0) + 12);
}

void settings_dialog::copy_fingerprint(int row) {
    // A row outside the list gives null, and the clipboard is then left as it was.
    QTreeWidgetItem* item = m_keys->topLevelItem(row);
    if (item != nullptr)
        QApplication::clipboard()->setText(item->text(1));
}

void settings_dialog::remove_key(int row) {
    QTreeWidgetItem* item = m_keys->topLevelItem(row);
    if (item == nullptr)
        return;
    // Copied out of the item first, since refresh_keys() below deletes it.
    const uint32_t addr = item->data(0, Qt::UserRole).toUInt();
    if (addr == 0)
        return; // the own key stays
    // Takes effect at once and does not wait for accept().
    m_cfg.delete_peer_key(addr);
    refresh_keys();
}

void settings_dialog::key_menu(const QPoint& at) {
    // The position is in the viewport's coordinates, here and where the menu is placed. A point
    // below the last row hits no item and opens no menu.
    QTreeWidgetItem* item = m_keys->itemAt(at);
    if (item == nullptr)
        return;
    const int row = m_keys->indexOfTopLevelItem(item);
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("&Copy key fingerprint"));
    set_text_id(copy, id_copy_fingerprint);
    QAction* remove = menu.addAction(QStringLiteral("&Remove from cache"));
    set_text_id(remove, id_remove_key);
    remove->setEnabled(item->data(0, Qt::UserRole).toUInt() != 0);
    // The translation comes after the actions have their text ids and before the menu is shown.
    translate_menu(&menu, idm_fingerprint);
    // Waits until the menu closes. Dismissing it gives null, which equals neither action, so
    // nothing happens.
    QAction* chosen = menu.exec(m_keys->viewport()->mapToGlobal(at));
    if (chosen == copy)
        copy_fingerprint(row);
    else if (chosen == remove)
        remove_key(row);
}

void settings_dialog::change_nickname() {
    if (session_state(m_api.state) != session_state::online) {
        if (m_env.boxes != nullptr)
            m_env.boxes->inform(ui_text(ids::IDS_NICK_E_ONLINE));
        return;
    }
    // The callback returns true when the name was changed. The label is then read from m_cfg at
    // once instead of at the next tick of the timer, and the main window's status follows.
    if (m_env.change_nickname && m_env.change_nickname(this)) {
        m_nickname->setText(from_utf8(m_cfg.nickname));
        if (m_env.refresh_status)
            m_env.refresh_status();
    }
}

void settings_dialog::change_idle_interval() {
    if (!m_env.idle_interval)
        return;
    // The callback gets the present number of seconds and returns an optional; an empty one keeps
    // the old value.
    if (auto sec = m_env.idle_interval(this, m_idle_sec)) {
        m_idle_sec = *sec;
        refresh_dependents();
    }
}

// Touches the startup link only where the box differs from had_link: checked without a link
// creates one, unchecked with a link removes it, and the two equal cases do nothing. The caller
// must therefore pass the state as it is before this call.
void settings_dialog::keep_startup_link(bool had_link) {
    if (auto_start->isChecked() && !had_link)
        m_ui.create_startup_link();
    else if (!auto_start->isChecked() && had_link)
        m_ui.remove_startup_link();
}

void settings_dialog::service_clicked() {
    // Switching to a service needs the user's consent, and without a message box service there is
    // no way to ask, so nothing is done. In service mode the click opens the management dialog,
    // and no question comes first.
    if (!m_env.service_mode &&
        (m_env.boxes == nullptr || !m_env.boxes->ask(ui_text(ids::IDS_CONFIRM_SERVICE))))
        return;
    // Done before the switch because the process may end and accept() will not run on this path.
    // The other edits in the dialog are dropped by reject().
    keep_startup_link(m_ui.has_startup_link());
    if (m_env.service_mode) {
        if (m_env.manage_service)
            m_env.manage_service(this);
        // Managing the service may have set the program on its way out; the dialog then closes
        // without saving.
        if (m_env.ending && m_env.ending())
            reject();
        return;
    }
    if (m_env.switch_to_service && m_env.switch_to_service())
        reject(); // the process ends and starts again as the service's user interface
}

// Takes the widgets' values over in a fixed order: note the old state, write m_cfg and m_ui, ask
// for the save, then tell the server and the windows. The comparisons must be made before the
// values they compare are overwritten, and the callbacks come after the writes because they are to
// see the new settings.
void settings_dialog::accept() {
    // 1. What was there before.
    const uint32_t old_bits = m_cfg.bits;
    const bool had_link = m_ui.has_startup_link();

    // 2, 3. Window and system values; what the main window must redo.
    const bool new_show_offlines = !hide_offlines->isChecked();
    const bool new_tray_only = !taskbar->isChecked();
    // This flag and the two after it compare with the stored values, so they have to stand above
    // the assignments; below them they would always be false.
    const bool offlines_changed = new_show_offlines != m_ui.show_offlines;
    const bool taskbar_changed = new_tray_only != m_ui.tray_only;
    const bool chat_taskbar_changed = im_taskbar->isChecked() != m_ui.im_enable;
    m_ui.show_offlines = new_show_offlines;
    m_ui.tray_only = new_tray_only;
    // Mask 5 is two bits, 1 and 4, which change together while other flags stay: 7 becomes 2 when
    // the adapter is kept, and 2 becomes 7 when it is not. load() looks at the lowest bit alone.
    if (keep_driver->isChecked())
        m_cfg.driver_flags &= ~uint32_t(5);
    else
        m_cfg.driver_flags |= 5;
    m_ui.confirm_exit = confirm_exit->isChecked();
    m_ui.confirm_evict = confirm_evict->isChecked();
    if (!m_env.service_mode)
        m_ui.auto_update = auto_update->isChecked();
    m_cfg.upnp = !disable_upnp->isChecked();
    m_cfg.block_ms_ports = block_ms->isChecked();
    m_cfg.default_peer_info.blocked = block_default->isChecked();

    // 4. Labels.
    const uint8_t new_type = uint8_t(std::max(label_group->checkedId(), 0) + 1);
    std::string format = to_utf8(label_format->text());
    const bool label_changed = new_type != m_cfg.default_peer_info.label_type ||
                               format != m_cfg.default_peer_info.label_format;
    // An empty format is not stored; the default takes its place.
    if (format.empty())
        format = default_label_format;
    m_cfg.default_peer_info.label_type = new_type;
    m_cfg.default_peer_info.label_format = format;
    // A combo box without a selection reports -1, which would turn into a huge unsigned number; it
    // is stored as 0.
    m_ui.dbl_click = uint32_t(std::max(dbl_click->currentIndex(), 0));

    // 5. Messaging.
    if (im_enable->isChecked())
        m_cfg.bits |= 0x1000;
    else
        m_cfg.bits &= ~uint32_t(0x1000);
    // As in load(), this field holds the taskbar choice, and the chat switch is the bit set or
    // cleared above.
    m_ui.im_enable = im_taskbar->isChecked();
    m_ui.im_sound = im_sound->isChecked();
    m_ui.im_blink = im_mode->checkedId() == 0;
    m_ui.log_chats = im_log->isChecked();
    m_ui.no_typing = im_no_typing->isChecked();

    // 6. Presence; a status text goes with presence.
    const bool old_presence = m_ui.presence && m_ui.status_peer;
    // The old value above and presence_changed below join both flags, because a change counts only
    // when their combined effect changes. Toggling the status box while presence is off before and
    // after, for example, does not rebuild the tree.
    m_ui.presence = presence->isChecked();
    m_ui.status_peer = status_peer->isChecked();
    m_ui.auto_away = auto_away->isChecked();
    m_ui.auto_away_sec = m_idle_sec;
    if (!m_ui.presence && !m_cfg.status.empty()) {
        // Cleared before the engine is told. The surrounding test spares the call when there was
        // no status text.
        m_cfg.status.clear();
        m_api.set_status_text();
    }
    if (web_status->isChecked())
        m_cfg.bits |= 0x1;
    else
        m_cfg.bits &= ~uint32_t(0x1);
    const bool presence_changed = old_presence != (m_ui.presence && m_ui.status_peer);

    // 7. Saved; the status line and caption follow.
    m_cfg.request_save();
    // Follows the save request and all the writes above, so the status line is drawn from the new
    // values.
    if (m_env.refresh_status)
        m_env.refresh_status();
    // 8. The server learns the own bits.
    if (m_cfg.bits != old_bits)
        m_api.set_own_bits();
    // 9.
    if (taskbar_changed && m_env.show_in_taskbar)
        m_env.show_in_taskbar(!m_ui.tray_only);
    // 10. Nickname labels need the nicknames.
    if (label_changed && new_type != 1) {
        // Address labels, type 1, need no names. For the other types the nicknames are asked for
        // here, before the tree is rebuilt.
        std::set<uint32_t> peers;
        m_api.list_peers(peers);
        for (uint32_t id : peers) {
            auto it = m_cfg.peer_infos.find(id);
            const bool follows_default =
                it == m_cfg.peer_infos.end() ||
                (it->second.label_type == 0 && it->second.text.empty());
            // Peers with a label type or text of their own do not follow the default, so its
            // change gives no reason to ask for their names. A peer without an entry, or with type
            // 0 and no text, does follow it.
            if (follows_default)
                m_api.req_nickname(id);
        }
    }
    // 11.
    if ((label_changed || presence_changed || offlines_changed) && m_env.rebuild_tree)
        m_env.rebuild_tree(label_changed || presence_changed);
    // Independent of the tree: the chat windows hear of it only when their own taskbar choice has
    // changed.
    if (chat_taskbar_changed && m_env.chat_taskbar_changed)
        m_env.chat_taskbar_changed();
    // 12.
    keep_startup_link(had_link);
    log_printf("ui: settings saved\n");
    // 13.
    QDialog::accept();
}

} // namespace tv
