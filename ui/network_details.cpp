// The Network Details dialog.
#include "ui/network_details.h"

#include "engine/network.h"
#include "engine/network_tlv.h"
#include "engine/peer.h"
#include "engine/session_state.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "ui/main_rules.h"
#include "ui/request_dialogs.h"
#include "ui/rich_message.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tv {

namespace {

// Grey for the "list is empty" row: 6.4:1 against the list's white.
const QColor empty_row_colour(0x5f, 0x5f, 0x5f);

QString from_utf8(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

// The highest byte comes first: 0x19010203 gives 25.1.2.3.
QString dotted(uint32_t id) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(id >> 24)
        .arg((id >> 16) & 0xFF)
        .arg((id >> 8) & 0xFF)
        .arg(id & 0xFF);
}

// The seven checks of the administrators' page and the bits they stand for.
struct admin_check_row {
    // The bit in the administrators' permission word, also the key of the check box in
    // m_admin_checks.
    uint32_t bit;
    // The text id of the check box within the administrators' page.
    uint32_t control;
};
// The order here is the order of the check boxes on the page.
constexpr admin_check_row admin_rows[] = {
    {admin_right::password, ids::IDC_PASSW},   {admin_right::access, ids::IDC_ACCESS},
    {admin_right::approve, ids::IDC_APPROVE},  {admin_right::evict, ids::IDC_EVICT},
    {admin_right::ban, ids::IDC_BAN},          {admin_right::welcome, ids::IDC_WELCOME},
    {admin_right::announcement, ids::IDC_NOTICE},
};

// A text edit that holds at most max characters.
void limit_text(QPlainTextEdit* e, int max) {
    // The edit is also the connection's context, so the connection ends with it. The setPlainText
    // below raises textChanged again; that inner call finds the text at max and returns, which
    // ends the recursion.
    QObject::connect(e, &QPlainTextEdit::textChanged, e, [e, max] {
        const QString t = e->toPlainText();
        if (t.size() <= max)
            return;
        QTextCursor c = e->textCursor();
        // setPlainText puts the cursor at the start, so its place is kept and limited to the new
        // end. With max 10, a paste that makes 12 characters and leaves the cursor at 12 puts it
        // at 10; typing at 4 in a full text keeps the cursor at 5 and drops the last character.
        const int pos = std::min<int>(c.position(), max);
        e->setPlainText(t.left(max));
        c = e->textCursor();
        c.setPosition(pos);
        e->setTextCursor(c);
    });
}

// Replaces the list's content with one grey line. The row carries no id under UserRole, which is
// how is_empty_row tells it from a real one.
void show_empty_row(QTreeWidget* list) {
    list->clear();
    auto* item = new QTreeWidgetItem(list);
    item->setText(0, ui_text(ids::IDS_NO_ITEMS));
    item->setForeground(0, empty_row_colour);
    // Without ItemIsSelectable the row cannot be selected, but as an enabled row it can still be
    // activated, so handlers have to test for it.
    item->setFlags(Qt::ItemIsEnabled);
    // Spanning works only for an item that is already in a tree, which the constructor above has
    // seen to.
    item->setFirstColumnSpanned(true);
}

// Tests whether an id was stored, not its value, so a row with id 0 would still count as a real
// one.
bool is_empty_row(const QTreeWidgetItem* item) { return !item->data(0, Qt::UserRole).isValid(); }

} // namespace

// The result's order is the order of the dialog's list and stack. One of a page's rights is enough
// for the page; with right::password alone the result is info and access. Rights of 0 leave the
// info page.
std::vector<details_page> details_pages(uint32_t rights) {
    std::vector<details_page> p{details_page::info};
    if (rights & (right::password | right::access))
        p.push_back(details_page::access);
    if (rights & right::ban)
        p.push_back(details_page::bans);
    if (rights & (right::welcome | right::announcement))
        p.push_back(details_page::messages);
    if (rights & right::admins)
        p.push_back(details_page::admins);
    return p;
}

// The optional parts count by being set, not by their content: a welcome text cleared by the user
// is set to an empty text and is a change.
bool details_changes::empty() const {
    return unban.empty() && !bits && !admin_word && admins_added.empty() &&
           admins_removed.empty() && !welcome && !announcement;
}

// Compares the wanted state with the network's present record and keeps only what differs and what
// the user's rights allow. A field without its right is ignored whatever the edit holds.
details_changes diff_details(const network& n, const details_edit& e) {
    details_changes c;
    const uint32_t rights = n.perm;
    // Starting from the present bits keeps those the dialog does not show. Switching bit 0x4 off
    // in 0x5 gives 0x1 and leaves 0x1 alone.
    uint32_t bits = n.bits;
    auto set_bit = [&bits](uint32_t bit, bool on) { bits = on ? (bits | bit) : (bits & ~bit); };
    if (rights & right::encryption)
        set_bit(netbit_encrypted, e.encryption_on);
    if (rights & right::access) {
        set_bit(netbit_locked, e.lock);
        set_bit(netbit_password, e.password);
        set_bit(netbit_approval, e.approval);
    }
    if (rights & right::ban) {
        // Only ids that are still banned leave the list.
        for (uint32_t id : e.unban)
            if (n.banned.count(id))
                c.unban.insert(id);
    }
    // The word is compared as a whole, so a check clicked on and off again produces no change,
    // while one real change carries the complete new word.
    if (bits != n.bits)
        c.bits = bits;
    if (rights & right::admins) {
        // The checks stand for seven bits; the others of the word stay as they are.
        const uint32_t word = (n.admin_perm & ~admin_right::all) | (e.admin_checks & admin_right::all);
        // Were the mask of the checks 0x7F, a word of 0x181 with only check 0x02 ticked would
        // become 0x182: the 0x180 outside the mask survives.
        if (word != n.admin_perm)
            c.admin_word = word;
        // admin_edit holds the wanted state of each member the user toggled. A member toggled
        // twice is back at the old state and lands in neither set.
        for (const auto& [id, admin] : e.admin_edit) {
            const bool was = n.admins.count(id) != 0;
            if (was && !admin)
                c.admins_removed.insert(id);
            else if (!was && admin)
                c.admins_added.insert(id);
        }
    }
    if ((rights & right::welcome) && e.welcome != n.welcome)
        c.welcome = e.welcome;
    if ((rights & right::announcement) && e.announcement != n.announcement)
        c.announcement = e.announcement;
    return c;
}

// Makes one engine call for each kind of change present, and none when nothing changed. Added and
// removed administrators travel together in one call.
void send_details_changes(session_api& api, const bytes& name, const details_changes& c) {
    if (!c.unban.empty())
        net_set_tlv137(api, name, c.unban);
    if (c.bits)
        net_set_bits(api, name, *c.bits);
    if (c.admin_word)
        net_set_tlv136(api, name, *c.admin_word);
    if (!c.admins_added.empty() || !c.admins_removed.empty())
        net_set_admins(api, name, c.admins_added, c.admins_removed);
    if (c.welcome)
        net_set_text139(api, name, *c.welcome);
    if (c.announcement)
        net_set_text140(api, name, *c.announcement);
}

// ---------------------------------------------------------------------------------------------

network_details::network_details(session_api& api, config_store& cfg, const bytes& name,
                                 uint32_t identity, prompter* boxes, QWidget* parent)
    : QDialog(parent), m_api(api), m_cfg(cfg), m_name(name), m_identity(identity),
      m_boxes(boxes) {
    setWindowTitle(text(ids::IDD_DETAILS, 0));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // The record can be null here. The dialog then gets the info page alone, and refresh() returns
    // without filling it.
    const network* n = record();
    // The set of pages is fixed here for the life of the dialog. When rights change later, the
    // refresh functions only enable or grey controls on pages that exist.
    m_pages = details_pages(n != nullptr ? n->perm : 0);
    if (n != nullptr)
        m_encryption_on = (n->bits & netbit_encrypted) != 0;

    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    m_list = new QListWidget(this);
    m_list->setMaximumWidth(150);
    m_stack = new QStackedWidget(this);
    row->addWidget(m_list);
    row->addWidget(m_stack, 1);
    // List rows and stack pages are added in step with m_pages, so one index serves all three. The
    // connection below and show_page rely on that.
    for (details_page p : m_pages) {
        QWidget* page = nullptr;
        // The number of the page's title among the texts of the list. It does not follow the page
        // order: messages comes before admins but has 5 against 4.
        uint32_t variant = 1;
        switch (p) {
        case details_page::info:
            page = make_info();
            variant = 1;
            break;
        case details_page::access:
            page = make_access();
            variant = 2;
            break;
        case details_page::bans:
            page = make_bans();
            variant = 3;
            break;
        case details_page::messages:
            page = make_messages();
            variant = 5;
            break;
        case details_page::admins:
            page = make_admins();
            variant = 4;
            break;
        }
        m_list->addItem(text(ids::IDD_DETAILS, ids::IDC_LIST, variant));
        m_stack->addWidget(page);
    }
    connect(m_list, &QListWidget::currentRowChanged, m_stack, &QStackedWidget::setCurrentIndex);
    m_list->setCurrentRow(0);

    // Buttons of our own texts, without the style's stock pictures.
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(text(ids::IDD_DETAILS, ids::IDOK), QDialogButtonBox::AcceptRole)
        ->setDefault(true);
    buttons->addButton(text(ids::IDD_DETAILS, ids::IDCANCEL), QDialogButtonBox::RejectRole);
    outer->addWidget(buttons);
    // OK leads to apply, not straight to accept, because apply still has to check the session and
    // send the changes.
    connect(buttons, &QDialogButtonBox::accepted, this, &network_details::apply);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A replaceable function, so the button on the access page does not depend on this dialog
    // class. The password dialog works on its own and is not part of what apply sends.
    open_password_dialog = [this] {
        network_pass_dialog d(m_api, m_name, m_boxes, this);
        d.run();
    };
    // Runs once the pages are built, since refresh tells by the control pointers which pages there
    // are.
    refresh();
    resize(560, 380);
}

QString network_details::text(uint32_t section, uint32_t id, uint32_t variant) const {
    return window_text(section, id, variant);
}

// Looks the network up by name on each call instead of keeping a pointer, as the network can go
// while the dialog is open. Callers must test for null.
network* network_details::record() const { return m_api.get_network(m_name); }

// A page the user has no right to is not in m_pages; the current page then stays.
void network_details::show_page(details_page p) {
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i] == p)
            m_list->setCurrentRow(int(i));
}

QWidget* network_details::make_info() {
    auto* page = new QWidget(this);
    auto* outer = new QVBoxLayout(page);
    auto* box = new QGroupBox(text(ids::IDD_DETAILS_INF, ids::IDC_LABEL1), page);
    auto* form = new QFormLayout(box);
    m_net_name = new QLabel(box);
    m_owner = new QLabel(box);
    m_summary = new QLabel(box);
    m_enc = new QLabel(box);
    for (QLabel* l : {m_net_name, m_owner, m_summary, m_enc}) {
        l->setTextFormat(Qt::PlainText); // names and nicknames come from other users
        l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    form->addRow(text(ids::IDD_DETAILS_INF, ids::IDC_LABEL2), m_net_name);
    form->addRow(text(ids::IDD_DETAILS_INF, ids::IDC_LABEL3), m_owner);
    form->addRow(m_summary);
    form->addRow(m_enc);
    m_encryption = new QPushButton(box);
    form->addRow(m_encryption);
    connect(m_encryption, &QPushButton::clicked, this, &network_details::toggle_encryption);
    outer->addWidget(box);
    outer->addStretch(1);
    return page;
}

QWidget* network_details::make_access() {
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    const uint32_t s = ids::IDD_DETAILS_ACC;
    m_lock = new QCheckBox(text(s, ids::IDC_LOCK), page);
    m_password = new QCheckBox(text(s, ids::IDC_PASSWORD), page);
    m_approve = new QCheckBox(text(s, ids::IDC_APPROVE), page);
    m_set_pass = new QPushButton(text(s, ids::IDC_SET_PASS), page);
    v->addWidget(m_lock);
    v->addWidget(m_password);
    v->addWidget(m_approve);
    v->addWidget(m_set_pass, 0, Qt::AlignLeft);
    v->addStretch(1);
    // clicked comes only from the user, not from setChecked, so refresh_access has to call
    // lock_clicked itself after loading the checks.
    connect(m_lock, &QCheckBox::clicked, this, &network_details::lock_clicked);
    connect(m_set_pass, &QPushButton::clicked, this, [this] {
        if (open_password_dialog)
            open_password_dialog();
    });
    return page;
}

QWidget* network_details::make_bans() {
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    m_bans = new QTreeWidget(page);
    m_bans->setColumnCount(2);
    m_bans->setHeaderLabels({text(ids::IDD_DETAILS_BAN, ids::IDC_LABEL1),
                             text(ids::IDD_DETAILS_BAN, ids::IDC_LABEL2)});
    m_bans->setRootIsDecorated(false);
    m_bans->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Wide enough for an address with three-digit parts, plus 20 pixels of margin.
    m_bans->setColumnWidth(0, QFontMetrics(m_bans->font()).horizontalAdvance("25.255.255.255") + 20);
    m_unban_button = new QPushButton(text(ids::IDD_DETAILS_BAN, ids::IDC_UNBAN), page);
    v->addWidget(m_bans, 1);
    v->addWidget(m_unban_button, 0, Qt::AlignRight);
    connect(m_unban_button, &QPushButton::clicked, this, &network_details::unban_selected);
    return page;
}

QWidget* network_details::make_messages() {
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    const uint32_t s = ids::IDD_DETAILS_MSG;
    auto* wl = new QLabel(text(s, ids::IDC_LABEL1), page);
    m_welcome = new QPlainTextEdit(page);
    auto* nl = new QLabel(text(s, ids::IDC_LABEL2), page);
    m_notice = new QPlainTextEdit(page);
    wl->setBuddy(m_welcome);
    nl->setBuddy(m_notice);
    // Tab moves on from the edits, so that the page works from the keyboard.
    m_welcome->setTabChangesFocus(true);
    m_notice->setTabChangesFocus(true);
    limit_text(m_welcome, welcome_max);
    limit_text(m_notice, announcement_max);
    m_undo = new QPushButton(text(s, ids::IDC_UNDO), page);
    v->addWidget(wl);
    v->addWidget(m_welcome, 2);
    v->addWidget(nl);
    v->addWidget(m_notice, 1);
    v->addWidget(m_undo, 0, Qt::AlignRight);
    // Undo takes both texts from the network's present record, not from what the edits were first
    // loaded with, and leaves the other pages' edits alone.
    connect(m_undo, &QPushButton::clicked, this, [this] {
        if (const network* n = record()) {
            m_welcome->setPlainText(from_utf8(n->welcome));
            m_notice->setPlainText(from_utf8(n->announcement));
        }
    });
    return page;
}

QWidget* network_details::make_admins() {
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    const uint32_t s = ids::IDD_DETAILS_ADM;
    auto* box = new QGroupBox(text(s, ids::IDC_LABEL1), page);
    auto* grid = new QVBoxLayout(box);
    for (const admin_check_row& r : admin_rows) {
        auto* c = new QCheckBox(text(s, r.control), box);
        m_admin_checks[r.bit] = c;
        grid->addWidget(c);
    }
    // The checks are loaded once, here. refresh_admins rebuilds the member list only, so a refresh
    // keeps the user's clicks on them.
    if (const network* n = record())
        for (const admin_check_row& r : admin_rows)
            m_admin_checks[r.bit]->setChecked((n->admin_perm & r.bit) != 0);
    m_admins = new QTreeWidget(page);
    m_admins->setColumnCount(3);
    m_admins->setHeaderLabels({text(s, ids::IDC_LABEL2), text(s, ids::IDC_LABEL3),
                               text(s, ids::IDC_LABEL4)});
    m_admins->setRootIsDecorated(false);
    const QFontMetrics fm(m_admins->font());
    m_admins->setColumnWidth(0, fm.horizontalAdvance("25.255.255.255") + 20);
    m_admins->setColumnWidth(1, fm.horizontalAdvance(ui_text(ids::IDS_ADMIN)) + 20);
    // The row that stands for an empty list can be activated too but has no id, hence the test.
    connect(m_admins, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        if (!is_empty_row(item))
            toggle_admin(item->data(0, Qt::UserRole).toUInt());
    });
    v->addWidget(box);
    v->addWidget(m_admins, 1);
    return page;
}

// Null for a bit without a check box, and for every bit when the administrators' page was not
// built.
QCheckBox* network_details::admin_check(uint32_t bit) const {
    auto it = m_admin_checks.find(bit);
    return it == m_admin_checks.end() ? nullptr : it->second;
}

QString network_details::label_of(uint32_t id, bool ask_nickname) {
    // Nicknames live in the peer records of the configuration; an unknown one is asked for.
    auto it = m_cfg.peer_infos.find(id);
    // A record with an empty text counts as unknown, the same as no record.
    const bool known = it != m_cfg.peer_infos.end() && !it->second.text.empty();
    // The ban list asks for missing nicknames; the owner's line passes false and shows what is
    // there.
    if (!known && ask_nickname)
        m_api.req_nickname(id);
    return peer_label(m_cfg, id, {});
}

// Closes the dialog, dropping the edits, once the session is not online or the network is gone or
// being left. Otherwise the pages are refreshed around the user's unsaved changes.
void network_details::model_changed() {
    const network* n = record();
    if (session_state(m_api.state) != session_state::online || n == nullptr || n->leaving) {
        reject();
        return;
    }
    refresh();
}

// A null control means its page was not built for this user, so that page is skipped. The info
// page is always there.
void network_details::refresh() {
    const network* n = record();
    if (n == nullptr)
        return;
    refresh_info(*n);
    if (m_lock != nullptr)
        refresh_access(*n);
    if (m_bans != nullptr)
        refresh_bans(*n);
    if (m_welcome != nullptr)
        refresh_messages(*n);
    if (m_admins != nullptr)
        refresh_admins(*n);
}

void network_details::refresh_info(const network& n) {
    const uint32_t s = ids::IDD_DETAILS_INF;
    m_net_name->setText(from_utf8(n.name));
    // The own identity gets a fixed text in place of a nickname.
    m_owner->setText(n.owner == m_identity ? text(s, ids::IDC_NET_OWNER, 0)
                                           : label_of(n.owner, false));
    const int members = int(n.members.size());
    const int online = int(n.online_members.size());
    // Texts 1 and 2 are one and several members, 3 and 4 administrators, 5 and 6 members online.
    // Three members, one administrator and none online take texts 2, 3 and 6, as zero uses the
    // plural. The administrators' part shows only to those who may change them.
    QString sum = QStringLiteral("%1 ").arg(members) +
                  text(s, ids::IDC_NET_SUMMARY, members == 1 ? 1 : 2);
    if (n.perm & right::admins) {
        const int admins = int(n.admins.size());
        sum += QStringLiteral(", %1 ").arg(admins) +
               text(s, ids::IDC_NET_SUMMARY, admins == 1 ? 3 : 4);
    }
    sum += QStringLiteral(", %1 ").arg(online) + text(s, ids::IDC_NET_SUMMARY, online == 1 ? 5 : 6);
    m_summary->setText(sum);
    // Line and button show the dialog's own choice, not the network's bit, so a change not yet
    // applied stays visible.
    m_enc->setText(text(s, ids::IDC_NET_ENC, m_encryption_on ? 1 : 2));
    m_encryption->setText(text(s, ids::IDC_ENCRYPTION, m_encryption_on ? 1 : 2));
    m_encryption->setEnabled((n.perm & right::encryption) != 0);
}

// Only switching encryption off asks first, and anything but OK leaves it on. The click changes
// just m_encryption_on; the network hears of it when apply compares the states.
void network_details::toggle_encryption() {
    if (m_encryption_on && m_boxes != nullptr) {
        const message_request r(ui_text(ids::IDS_CONFIRM_NO_ENC), mb_ok_cancel | mb_icon_question);
        if (m_boxes->ask(r) != id_ok)
            return;
    } else if (m_encryption_on) {
        // Without a prompter from the caller, the same question is asked in a box that belongs to
        // this dialog.
        dialog_prompter p(this);
        if (p.ask(message_request(ui_text(ids::IDS_CONFIRM_NO_ENC),
                                  mb_ok_cancel | mb_icon_question)) != id_ok)
            return;
    }
    m_encryption_on = !m_encryption_on;
    if (const network* n = record())
        refresh_info(*n);
}

void network_details::refresh_access(const network& n) {
    // The checks follow the network only when its bits change; a refresh for another reason keeps
    // what the user has clicked.
    if (!m_lock->property("loaded").isValid() || m_lock->property("loaded").toUInt() != n.bits) {
        m_lock->setChecked(n.bits & netbit_locked);
        m_password->setChecked(n.bits & netbit_password);
        m_approve->setChecked(n.bits & netbit_approval);
        // Remembers the bits the checks were loaded from. On the first refresh the property is
        // missing, so the checks are loaded whatever the bits are.
        m_lock->setProperty("loaded", n.bits);
    }
    m_lock->setEnabled(n.perm & right::access);
    // Loading the checks by code raises no click, so the controls that depend on the lock are
    // brought into line here.
    lock_clicked();
}

// A locked network greys the other controls, but the checks keep their ticks and edits() still
// reads them. Unlocked, the two checks need right::access and the button right::password, so a
// user with only the latter sees grey checks beside a working button.
void network_details::lock_clicked() {
    const network* n = record();
    const uint32_t rights = n != nullptr ? n->perm : 0;
    const bool open = !m_lock->isChecked();
    m_password->setEnabled(open && (rights & right::access));
    m_approve->setEnabled(open && (rights & right::access));
    m_set_pass->setEnabled(open && (rights & right::password));
}

// Rebuilds the list without the ids in m_unban. Those are still banned in the network's record
// until OK sends the change, and would otherwise reappear at each refresh.
void network_details::refresh_bans(const network& n) {
    m_bans->clear();
    for (uint32_t id : n.banned) {
        if (m_unban.count(id))
            continue;
        auto* item = new QTreeWidgetItem(m_bans);
        item->setText(0, dotted(id));
        item->setText(1, label_of(id, true));
        item->setData(0, Qt::UserRole, id);
    }
    if (m_bans->topLevelItemCount() == 0)
        show_empty_row(m_bans);
    // After the lines above the list has at least one row, so the kind of the first row decides.
    m_unban_button->setEnabled(m_bans->topLevelItemCount() > 0 && !is_empty_row(m_bans->topLevelItem(0)));
}

void network_details::unban_selected() {
    // selectedItems returns a list of its own, so rows can be deleted while the loop runs.
    const QList<QTreeWidgetItem*> rows = m_bans->selectedItems();
    for (QTreeWidgetItem* item : rows) {
        if (is_empty_row(item))
            continue;
        // The id is read before the item goes. Nothing is sent yet: apply passes m_unban on, and
        // Cancel forgets it.
        m_unban.insert(item->data(0, Qt::UserRole).toUInt());
        // Deleting an item also takes it out of the tree, so the count below is up to date.
        delete item;
    }
    if (m_bans->topLevelItemCount() == 0) {
        show_empty_row(m_bans);
        m_unban_button->setEnabled(false);
    }
}

void network_details::refresh_messages(const network& n) {
    // Texts are loaded when the network's own texts change (and by Undo), never over the user's
    // typing for an unrelated change.
    const QString w = from_utf8(n.welcome), a = from_utf8(n.announcement);
    // The property holds the text last taken from the network, not what is in the edit, so typing
    // does not trigger a reload. m_texts_loaded forces the first load, when the property is
    // missing and would compare equal to an empty text.
    if (!m_texts_loaded || m_welcome->property("loaded").toString() != w) {
        m_welcome->setPlainText(w);
        m_welcome->setProperty("loaded", w);
    }
    // Checked apart from the welcome text, so a new announcement does not replace a welcome the
    // user is typing.
    if (!m_texts_loaded || m_notice->property("loaded").toString() != a) {
        m_notice->setPlainText(a);
        m_notice->setProperty("loaded", a);
    }
    m_texts_loaded = true;
    // One of the two rights is enough for the page, so the edit without its right is made
    // read-only and grey.
    m_welcome->setReadOnly(!(n.perm & right::welcome));
    m_notice->setReadOnly(!(n.perm & right::announcement));
    m_welcome->setEnabled(n.perm & right::welcome);
    m_notice->setEnabled(n.perm & right::announcement);
}

void network_details::refresh_admins(const network& n) {
    m_admins->clear();
    for (uint32_t id : n.members) {
        // Members the engine has a record of; the own user is not one of them.
        if (m_api.get_peer(id) == nullptr)
            continue;
        auto e = m_admin_edit.find(id);
        // The user's toggles go before the network's record, so a refresh keeps them. A member who
        // is an administrator there but toggled off shows an empty column.
        const bool admin = e != m_admin_edit.end() ? e->second : n.admins.count(id) != 0;
        auto* item = new QTreeWidgetItem(m_admins);
        item->setText(0, dotted(id));
        item->setText(1, admin ? ui_text(ids::IDS_ADMIN) : QString());
        // The nickname is shown as stored, and no request goes out for a missing one, unlike in
        // the ban list.
        auto info = m_cfg.peer_infos.find(id);
        item->setText(2, info != m_cfg.peer_infos.end() ? from_utf8(info->second.text) : QString());
        item->setData(0, Qt::UserRole, id);
    }
    if (m_admins->topLevelItemCount() == 0)
        show_empty_row(m_admins);
}

// Flips the state now shown, which is the pending edit if there is one and the network's record if
// not. The wanted state is stored rather than the fact of a click: an administrator toggled once
// is stored as false, toggled again as true, and diff_details then finds no difference.
void network_details::toggle_admin(uint32_t peer_id) {
    const network* n = record();
    if (n == nullptr)
        return;
    auto e = m_admin_edit.find(peer_id);
    const bool now = e != m_admin_edit.end() ? e->second : n->admins.count(peer_id) != 0;
    m_admin_edit[peer_id] = !now;
    refresh_admins(*n);
}

// Collects the state of the controls without judging it. Fields of pages that were not built keep
// the defaults of details_edit, which are not the network's values, so apply has to fill them in
// before comparing.
details_edit network_details::edits() const {
    details_edit e;
    e.encryption_on = m_encryption_on;
    if (m_lock != nullptr) {
        e.lock = m_lock->isChecked();
        e.password = m_password->isChecked();
        e.approval = m_approve->isChecked();
    }
    e.unban = m_unban;
    e.admin_edit = m_admin_edit;
    // The keys are the bits themselves, so the ticked ones are simply combined. Without the page
    // the map is empty and the result stays at its default.
    for (const auto& [bit, c] : m_admin_checks)
        if (c->isChecked())
            e.admin_checks |= bit;
    if (m_welcome != nullptr) {
        e.welcome = to_narrow(m_welcome->toPlainText());
        e.announcement = to_narrow(m_notice->toPlainText());
    }
    return e;
}

// Checks session and record again, since either can have changed since the last refresh; in that
// case the dialog closes as if cancelled.
void network_details::apply() {
    const network* n = record();
    if (n == nullptr || session_state(m_api.state) != session_state::online) {
        reject();
        return;
    }
    details_edit e = edits();
    if (m_welcome == nullptr) {
        // No texts page: the texts stay as they are.
        e.welcome = n->welcome;
        e.announcement = n->announcement;
    }
    // diff_details goes by the rights of this moment, while the pages go by those at opening. If a
    // right arrived in between, a default left in the edit would be sent as a change the user
    // never made.
    if (m_admins == nullptr)
        e.admin_checks = n->admin_perm;
    if (m_lock == nullptr) {
        e.lock = n->bits & netbit_locked;
        e.password = n->bits & netbit_password;
        e.approval = n->bits & netbit_approval;
    }
    // Compared with the record as it is now, so a change that someone else has already made in the
    // same way is not sent again.
    const details_changes c = diff_details(*n, e);
    if (c.bits)
        log_printf("changing %s nbits %08x -> %08x\n", m_name.c_str(), n->bits, *c.bits);
    // With nothing changed this sends nothing, and the dialog closes all the same.
    send_details_changes(m_api, m_name, c);
    accept();
}

} // namespace tv
