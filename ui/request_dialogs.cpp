// The request dialogs: one request each, its answer as an end or a balloon.
#include "ui/request_dialogs.h"

#include "engine/network.h"
#include "engine/network_tlv.h"
#include "engine/session_state.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "ui/balloon_tip.h"
#include "ui/rich_message.h"
#include "ui/safe_url.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QEventLoop>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tv {

namespace {

// It ends without a slash, so the page paths that help_url() appends must begin with one.
const char* const help_site = "https://www.tervane.net";
// The time between the dialog's closing and its success box; it plays no part when after_close
// takes the message.
constexpr int success_box_delay_ms = 250;

// The length is passed along, so the bytes need no terminating zero; a malformed sequence shows as
// a replacement character.
QString from_utf8(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

} // namespace

// Turns a refusal into its text, the edit it points at (the password's when the flag is set) and
// an optional help page. The approval code is dealt with in join_dialog::failed() before this is
// called; here it would fall to the default text.
answer_balloon join_answer(uint8_t code, bool password_empty) {
    using namespace ids;
    switch (code) {
    case answer::join_auth:
        // One code covers two cases: with nothing typed the text asks for a password, with
        // something typed it calls the password wrong.
        return {password_empty ? IDS_JOIN_AUTH_NO_PASS : IDS_JOIN_AUTH_BAD_PASS, true};
    case answer::join_not_found:
        return {IDS_JOIN_E_NOT_FOUND};
    case answer::join_owner:
        return {IDS_JOIN_E_OWNER};
    case answer::join_dup:
        return {IDS_JOIN_E_DUP};
    case answer::join_denied:
        return {IDS_JOIN_E_DENIED};
    case answer::join_full:
        return {IDS_JOIN_E_FULL, false, help_full};
    case answer::join_limit:
        return {IDS_JOIN_E_LIMIT, false, help_limit};
    case answer::join_banned:
        return {IDS_JOIN_E_BANNED};
    case answer::join_locked:
        return {IDS_JOIN_E_LOCKED};
    default:
        return {IDS_JOIN_E_HMM};
    }
}

// Here too an unlisted code gets the general text, so a new answer of the engine still shows a
// balloon.
answer_balloon create_answer(uint8_t code) {
    switch (code) {
    case answer::create_dup:
        return {ids::IDS_CREATE_E_DUP};
    case answer::create_limit:
        return {ids::IDS_CREATE_E_LIMIT, false, help_limit};
    default:
        return {ids::IDS_CREATE_E_HMM};
    }
}

// Returns 0 for a good name, else the text to show. Both limits are themselves allowed, and spaces
// count since nothing is trimmed.
uint32_t check_network_name(const QString& name) {
    const auto n = name.size();
    return n < network_name_min || n > network_name_max ? ids::IDS_CREATE_E_NAME : 0;
}

// The prompt's own text counts as no password, so it is refused just like an empty edit.
uint32_t check_create_password(const QString& password, const QString& prompt) {
    return password.isEmpty() || password == prompt ? ids::IDS_CREATE_E_PASSWORD : 0;
}

// The comparison comes first: "abc" against an empty confirmation is reported at the confirmation,
// while two empty edits match and are then reported at the password.
check_result check_network_password(const QString& password, const QString& confirm) {
    if (password != confirm)
        return {ids::IDS_MODIFY_E_PASSW1, field::confirm};
    if (password.isEmpty())
        return {ids::IDS_MODIFY_E_PASSW2, field::password};
    return {};
}

// The first failing test decides the balloon, so the order matters: "abc" against "abd" is
// reported as a mismatch even if both are too short. From the third test on the two passwords are
// equal, so testing one is enough. The existing password is asked for only when the account has
// one.
check_result check_master_password(bool has_master, const QString& existing,
                                   const QString& password, const QString& confirm) {
    if (has_master && existing.isEmpty())
        return {ids::IDS_PASS_E_EMPTY, field::existing};
    if (password != confirm)
        return {ids::IDS_PASS_E_MATCH, field::confirm};
    if (password.isEmpty())
        return {ids::IDS_PASS_E_EMPTY, field::password};
    if (password.size() < master_password_min)
        return {ids::IDS_PASS_E_SHORT, field::password};
    return {};
}

// A nickname of exactly nickname_max characters passes. The dialog's edit takes up to 1024, so a
// lower limit is reported here instead of cutting the typing short.
uint32_t check_nickname(const QString& nickname) {
    if (nickname.isEmpty())
        return ids::IDS_NICK_E_EMPTY;
    if (nickname.size() > nickname_max)
        return ids::IDS_NICK_E_HUGE;
    return 0;
}

// ---------------------------------------------------------------------------------------------

request_dialog::request_dialog(session_api& api, uint32_t section, prompter* boxes,
                               QWidget* parent)
    : QDialog(parent), m_api(api), m_section(section), m_boxes(boxes) {
    setWindowTitle(window_text(section, 0));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setMinimumWidth(400); // room for the caption and the create dialog's prompt
    m_balloon = new BalloonTip(this);
    // The address is worked out at the click, so it follows the m_help of the latest answer;
    // without a page the click does nothing. A set open_url takes the place of open_link.
    connect(m_balloon, &BalloonTip::clicked, this, [this] {
        const QString url = help_url();
        if (url.isEmpty())
            return;
        if (open_url)
            open_url(url);
        else
            open_link(url);
    });
    auto* outer = new QVBoxLayout(this);
    // The derived constructors put their forms in here; added before the buttons, it stays above
    // them whatever is filled in later.
    m_body = new QVBoxLayout;
    outer->addLayout(m_body);
    auto* buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(window_text(section, ids::IDOK), QDialogButtonBox::AcceptRole);
    m_cancel =
        buttons->addButton(window_text(section, ids::IDCANCEL), QDialogButtonBox::RejectRole);
    m_ok->setDefault(true);
    outer->addWidget(buttons);
    // OK from the button and from Enter both come here; Cancel and Escape end the dialog.
    connect(buttons, &QDialogButtonBox::accepted, this, &request_dialog::ok_clicked);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Both accept() and reject() come through finished. run() and the join's queued question read
    // the flag to see that the dialog is over.
    connect(this, &QDialog::finished, this, [this] { m_ended = true; });
    listen();
}

request_dialog::~request_dialog() {
    // A late answer must not reach a dialog that is gone; a listener installed after it stays.
    m_api.release_result_cb(this);
}

QString request_dialog::text(uint32_t id, uint32_t variant) const {
    return window_text(m_section, id, variant);
}

// The edit belongs to the dialog, so the plain pointers the derived classes keep last as long as
// it does. The buddy lets the label's shortcut key move the focus to the edit.
QLineEdit* request_dialog::add_edit(QFormLayout* form, uint32_t label_id, bool hidden) {
    auto* e = new QLineEdit(this);
    if (hidden)
        e->setEchoMode(QLineEdit::Password);
    auto* l = new QLabel(text(label_id), this);
    l->setBuddy(e);
    form->addRow(l, e);
    return e;
}

// Called at construction and again before each request, because another listener may have been
// installed in between and would get the answer.
void request_dialog::listen() { m_api.set_result_cb(this); }

void request_dialog::start() { show(); }

// Runs the dialog modally around start() instead of QDialog's exec(), so that a join can work
// without being seen. Modality is set first because it takes effect when the window is shown.
int request_dialog::run() {
    setModal(true);
    start();
    // If the dialog has already ended inside start(), its finished signal is past and nothing
    // would ever quit the loop.
    if (!m_ended) {
        QEventLoop loop;
        connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::DialogExec);
    }
    return result();
}

// With a request out, a further OK sends nothing: it ends the dialog or is ignored, as
// m_ok_while_pending_ends says. The flag is raised after send() returns true, so an answer is
// expected later than that.
void request_dialog::ok_clicked() {
    if (m_pending) {
        if (m_ok_while_pending_ends)
            reject();
        return;
    }
    if (send())
        m_pending = true;
}

void request_dialog::on_result(uint8_t code) {
    // Only an answer to this dialog's own request counts.
    if (!m_pending) {
        log_printf("ui: an answer %u with no request out\n", code);
        return;
    }
    // Success clears m_pending here, but a refusal leaves it to failed(), since the join keeps it
    // raised while it asks about approval.
    if (code == answer::ok) {
        m_pending = false;
        succeeded();
        return;
    }
    m_last_code = code;
    failed(code);
}

// Offline no answer can be expected, so the dialog ends, even with a request out.
void request_dialog::model_changed() {
    if (session_state(m_api.state) != session_state::online)
        reject();
}

// The text is remembered so that join_dialog::surface() can place the same balloon again.
void request_dialog::show_balloon(QWidget* control, uint32_t text) {
    m_balloon_text = text;
    m_balloon->show_text(control, text);
}

QWidget* request_dialog::balloon_control() const {
    return m_balloon->shown() ? m_balloon->control() : nullptr;
}

QString request_dialog::help_url() const {
    return m_help == nullptr ? QString() : QString(help_site) + m_help;
}

// Cancel stays enabled, so the user can leave while a request is out. The edits stay usable too,
// except the one passed as also.
void request_dialog::set_busy(bool busy, QWidget* also) {
    m_ok->setEnabled(!busy);
    if (also != nullptr)
        also->setEnabled(!busy);
}

// Returns after the user has answered; the box runs an event loop meanwhile, so the dialog may
// have ended by then.
int request_dialog::ask(const message_request& r) {
    if (m_boxes != nullptr)
        return m_boxes->ask(r);
    dialog_prompter p(this);
    return p.ask(r);
}

// Closes the dialog first and shows the message afterwards, through after_close when set, else
// from a timer.
void request_dialog::succeed_with(uint32_t text) {
    const message_request r(ui_text(text), mb_ok | mb_icon_information);
    accept();
    if (after_close) {
        after_close(r);
        return;
    }
    // The dialog may be destroyed before the timer fires, so the lambda takes copies and not this.
    // The QPointer turns null if the parent goes first, and the box then opens without an owner; a
    // given prompter has to outlive the delay.
    prompter* boxes = m_boxes;
    QPointer<QWidget> owner = parentWidget();
    QTimer::singleShot(success_box_delay_ms, qApp, [boxes, owner, r] {
        if (boxes != nullptr) {
            boxes->ask(r);
            return;
        }
        dialog_prompter p(owner);
        p.ask(r);
    });
}

// ---------------------------------------------------------------------------------------------

join_dialog::join_dialog(session_api& api, config_store& cfg, prompter* boxes, QWidget* parent)
    : request_dialog(api, ids::IDD_JOIN, boxes, parent), m_cfg(cfg) {
    auto* form = new QFormLayout;
    m_body->addLayout(form);
    m_name = add_edit(form, ids::IDC_LABEL1, false);
    m_password = add_edit(form, ids::IDC_LABEL2, true);
    m_name->setMaxLength(255);
    m_password->setMaxLength(255);
    m_name->setFocus();
}

// Call before start(): a name makes the dialog work unseen, an empty one leaves it an ordinary
// dialog. The edits cut both texts at 255 characters.
void join_dialog::fill(const QString& name, const QString& password) {
    m_name->setText(name);
    m_password->setText(password);
    m_hidden = !name.isEmpty();
}

// show() ends up here, so while m_hidden is set no call brings the window up; hiding still passes.
void join_dialog::setVisible(bool visible) {
    // Unseen while it works for another process's request.
    if (visible && m_hidden)
        return;
    request_dialog::setVisible(visible);
}

void join_dialog::start() {
    if (!m_hidden) {
        show();
        return;
    }
    // The request runs at once; whatever stops it brings the dialog into view.
    ok_clicked();
    // Nothing went out because the name was refused, for instance as too short; the user must see
    // the balloon and correct it.
    if (!m_pending)
        surface();
}

// Does nothing for a dialog already in view, so failed() can call it on any refusal.
void join_dialog::surface() {
    if (!m_hidden)
        return;
    // Cleared before show(), which setVisible() would otherwise swallow.
    m_hidden = false;
    emit surfaced();
    show();
    raise();
    activateWindow();
    // A balloon placed while the dialog was unseen points at the right place only now.
    if (QWidget* c = m_balloon->control(); c != nullptr && m_balloon_text != 0)
        m_balloon->show_text(c, m_balloon_text);
}

bool join_dialog::send() {
    if (uint32_t t = check_network_name(m_name->text())) {
        m_help = nullptr;
        show_balloon(m_name, t);
        return false;
    }
    // The name edit can still be changed while the answer is awaited, so the later steps use this
    // copy.
    m_sent = to_narrow(m_name->text());
    listen();
    m_api.join_network(m_sent, to_narrow(m_password->text()), m_approval);
    set_busy(true);
    return true;
}

// Joining alone does not bring the network online; that is a request of its own, sent before the
// dialog closes.
void join_dialog::succeeded() {
    m_api.send_netop(m_sent, uint8_t(netop::go_online));
    accept();
}

void join_dialog::failed(uint8_t code) {
    if (m_hidden)
        log_printf("ui: the join of [%s] was answered %u, its dialog comes up\n", m_sent.c_str(),
                   code);
    surface();
    m_pending = false;
    // Runs up to twice: the first such answer leads to the question, a yes sets m_approval to 1
    // and sends the join again, and the second answer then means the request is waiting.
    if (code == answer::join_approval) {
        if (m_approval == 1) {
            // The request waits for an administrator; the network comes online once admitted.
            m_cfg.online_net.insert(m_sent);
            m_cfg.request_save();
            succeed_with(ids::IDS_JOIN_PENDING);
            return;
        }
        // The question is a box of its own; it opens once the engine's call has returned.
        m_pending = true;
        // While the question is due m_pending stays raised, so OK cannot send a second join. With
        // the dialog as context, the call is dropped if the dialog is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                const int a = ask(message_request(ui_text(ids::IDS_JOIN_REQ_REQUIRED),
                                                  mb_yes_no | mb_icon_question));
                // Cleared before ok_clicked() below, which would otherwise take the new join for a
                // second OK and send nothing.
                m_pending = false;
                // The session may have gone offline while the box was open, and model_changed()
                // then ended the dialog.
                if (m_ended)
                    return;
                if (a == id_yes) {
                    m_approval = 1;
                    ok_clicked();
                    return;
                }
                set_busy(false);
            },
            Qt::QueuedConnection);
        return;
    }
    const answer_balloon b = join_answer(code, m_password->text().isEmpty());
    // Set for each answer, also to null, so that a click never opens the page of an earlier
    // refusal.
    m_help = b.help;
    set_busy(false);
    show_balloon(b.on_password ? m_password : m_name, b.text);
}

// ---------------------------------------------------------------------------------------------

create_dialog::create_dialog(session_api& api, prompter* boxes, QWidget* parent)
    : request_dialog(api, ids::IDD_NETWORK, boxes, parent) {
    auto* form = new QFormLayout;
    m_body->addLayout(form);
    m_name = add_edit(form, ids::IDC_LABEL1, false);
    // Masked as in the join dialog: someone looking over the shoulder learns neither.
    m_password = add_edit(form, ids::IDC_LABEL2, true);
    m_name->setMaxLength(255);
    m_password->setMaxLength(255);
    // The prompt is shown in the empty edit; it is never a password.
    m_prompt = ui_text(ids::IDS_PASS_MSG);
    m_password->setPlaceholderText(m_prompt);
    m_password->installEventFilter(this);
    m_name->setFocus();
}

// Empties the edit on focus if it holds the prompt as real text; the event goes on to the base
// class, so the edit still gets its focus.
bool create_dialog::eventFilter(QObject* o, QEvent* e) {
    if (o == m_password && e->type() == QEvent::FocusIn && m_password->text() == m_prompt)
        m_password->clear();
    return request_dialog::eventFilter(o, e);
}

bool create_dialog::send() {
    // The local checks have no help page; after a limit answer, the balloon for a bad name would
    // otherwise still open the limit page.
    m_help = nullptr;
    if (uint32_t t = check_network_name(m_name->text())) {
        show_balloon(m_name, t);
        return false;
    }
    if (uint32_t t = check_create_password(m_password->text(), m_prompt)) {
        show_balloon(m_password, t);
        return false;
    }
    m_sent = to_narrow(m_name->text());
    listen();
    m_api.create_network(m_sent, to_narrow(m_password->text()));
    set_busy(true);
    return true;
}

void create_dialog::succeeded() {
    m_api.send_netop(m_sent, uint8_t(netop::go_online));
    accept();
}

// Every refusal points at the name, also the limit, whose balloon leads to a help page.
void create_dialog::failed(uint8_t code) {
    const answer_balloon b = create_answer(code);
    m_help = b.help;
    m_pending = false;
    set_busy(false);
    show_balloon(m_name, b.text);
}

// ---------------------------------------------------------------------------------------------

network_pass_dialog::network_pass_dialog(session_api& api, const bytes& network, prompter* boxes,
                                         QWidget* parent)
    : request_dialog(api, ids::IDD_NETWORK_PASS, boxes, parent), m_name(network) {
    auto* form = new QFormLayout;
    m_body->addLayout(form);
    m_network = add_edit(form, ids::IDC_LABEL1, false);
    m_network->setReadOnly(true);
    m_network->setText(from_utf8(network));
    m_password = add_edit(form, ids::IDC_LABEL2, true);
    m_confirm = add_edit(form, ids::IDC_LABEL3, true);
    m_password->setMaxLength(255);
    m_confirm->setMaxLength(255);
    m_password->setFocus();
}

// Adds to the base rule: the dialog also ends when its network is gone or being left, as there is
// then no password to change.
void network_pass_dialog::model_changed() {
    const network* n = m_api.get_network(m_name);
    if (session_state(m_api.state) != session_state::online || n == nullptr || n->leaving)
        reject();
}

bool network_pass_dialog::send() {
    const check_result c = check_network_password(m_password->text(), m_confirm->text());
    if (c.text != 0) {
        show_balloon(c.at == field::confirm ? m_confirm : m_password, c.text);
        return false;
    }
    listen();
    // The network is named by the bytes given at construction, not by the edit's text, whose
    // decoding may not turn back into the same bytes.
    net_set_password(m_api, m_name, to_narrow(m_password->text()));
    set_busy(true);
    return true;
}

void network_pass_dialog::succeeded() { succeed_with(ids::IDS_MODIFY_OK); }

// The code is not looked at: any refusal gives the same text, shown at the network's name.
void network_pass_dialog::failed(uint8_t) {
    m_pending = false;
    set_busy(false);
    show_balloon(m_network, ids::IDS_MODIFY_E_FAILED);
}

// ---------------------------------------------------------------------------------------------

master_pass_dialog::master_pass_dialog(session_api& api, prompter* boxes, QWidget* parent)
    : request_dialog(api, ids::IDD_MASTER_PASS, boxes, parent) {
    m_ok_while_pending_ends = false; // a second OK must not send the passwords again
    auto* form = new QFormLayout;
    m_body->addLayout(form);
    m_existing = add_edit(form, ids::IDC_LABEL1, true);
    m_password = add_edit(form, ids::IDC_LABEL2, true);
    m_confirm = add_edit(form, ids::IDC_LABEL3, true);
    for (QLineEdit* e : {m_existing, m_password, m_confirm})
        e->setMaxLength(255);
    if (m_api.get_flags() & own_master_password)
        m_existing->setFocus();
    else {
        // Without a master password there is nothing to confirm; send() later reads this enabled
        // state to know which case it has.
        m_existing->setEnabled(false);
        m_password->setFocus();
    }
}

bool master_pass_dialog::send() {
    const check_result c = check_master_password(m_existing->isEnabled(), m_existing->text(),
                                                 m_password->text(), m_confirm->text());
    if (c.text != 0) {
        QLineEdit* at = c.at == field::existing  ? m_existing
                        : c.at == field::confirm ? m_confirm
                                                 : m_password;
        show_balloon(at, c.text);
        return false;
    }
    listen();
    // An account with no master password sends an empty existing one.
    const bytes existing = m_existing->isEnabled() ? to_narrow(m_existing->text()) : bytes();
    set_account_password(m_api, existing, to_narrow(m_password->text()));
    // The existing-password edit is not passed along: enabling it again after a refusal would make
    // send() demand a password the account lacks.
    set_busy(true);
    return true;
}

void master_pass_dialog::succeeded() { succeed_with(ids::IDS_PASS_OK); }

void master_pass_dialog::failed(uint8_t code) {
    m_pending = false;
    set_busy(false);
    if (code == answer::wrong_password)
        show_balloon(m_existing, ids::IDS_PASS_E_WRONG);
    else
        show_balloon(m_password, ids::IDS_PASS_E_GENERIC);
}

// ---------------------------------------------------------------------------------------------

nickname_dialog::nickname_dialog(session_api& api, config_store& cfg, prompter* boxes,
                                 QWidget* parent)
    : request_dialog(api, ids::IDD_NICKNAME, boxes, parent), m_cfg(cfg) {
    auto* form = new QFormLayout;
    m_body->addLayout(form);
    m_current = add_edit(form, ids::IDC_LABEL1, false);
    m_current->setReadOnly(true);
    m_new = add_edit(form, ids::IDC_LABEL2, false);
    m_new->setMaxLength(1024);
    const QString nick = QString::fromStdString(cfg.nickname);
    m_current->setText(nick);
    m_new->setText(nick);
    m_new->selectAll();
    m_new->setFocus();
}

bool nickname_dialog::send() {
    if (uint32_t t = check_nickname(m_new->text())) {
        show_balloon(m_new, t);
        return false;
    }
    m_sent = to_narrow(m_new->text());
    listen();
    set_nickname(m_api, m_sent);
    // The edit is locked as well, so it keeps showing the nickname that was sent until the answer
    // comes.
    set_busy(true, m_new);
    return true;
}

// The configuration takes the new nickname only once it has been accepted; a refusal or Cancel
// leaves the old one stored.
void nickname_dialog::succeeded() {
    m_cfg.nickname = m_sent;
    m_cfg.request_save();
    accept();
}

void nickname_dialog::failed(uint8_t) {
    m_pending = false;
    set_busy(false, m_new);
    show_balloon(m_new, ids::IDS_NICK_E_HMM);
}

} // namespace tv
