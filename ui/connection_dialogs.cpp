// Connection Preferences and Web Proxy Login.
#include "ui/connection_dialogs.h"

#include "foundation/config.h"
#include "foundation/log.h"
#include "ui/balloon_tip.h"
#include "ui/pictures.h"
#include "ui/service_dialogs.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace tv {

namespace {

// Builds two dialogs that edit the proxy and port settings of a configuration store, which each
// dialog holds by reference. A constructor creates the widgets, translates the window and then
// fills in the stored values. Nothing is written back until accept() runs, so cancelling leaves
// the store as it was. Port texts are judged in one place, check_port, which serves both to refuse
// a bad entry with a balloon and to skip one silently. The ids below are unique only within one
// dialog: 1357 and 1365 each stand for a control in both, which is why each constructor sets its
// own text section.
enum : uint32_t {
    idc_mode_none = 1357,
    idc_mode_auto = 1350,
    idc_mode_manual = 1351,
    idc_address = 1352,
    idc_port = 1353,
    idc_user = 1354,
    idc_password = 1355,
    idc_remember = 1356,
    idc_fix_udp = 1362,
    idc_udp_port = 1140,
    idc_fix_tcp = 1364,
    idc_tcp_port = 1365,
    idc_login_user = 1365,
    idc_login_remember = 1357,
};

// The length is passed along with the pointer, so a NUL inside the text does not cut it short. The
// byte array has to be a named local, because the pointer is valid only while it lives.
std::string to_utf8(const QString& s) {
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The accessible name is for screen readers, since a line edit has no caption of its own.
QLineEdit* edit(QWidget* parent, uint32_t id, const QString& name) {
    auto* e = new QLineEdit(parent);
    set_text_id(e, id);
    e->setAccessibleName(name);
    return e;
}

// Digits only, as the port fields of the dialog take them (a pasted text is still checked on OK).
QLineEdit* port_edit(QWidget* parent, uint32_t id, const QString& name) {
    QLineEdit* e = edit(parent, id, name);
    // The pattern lets blanks stand around the digits, because check_port trims them. It says
    // nothing about the range: 99999 can be typed and is refused later. The field is the
    // validator's parent and deletes it.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\s*\\d*\\s*")), e));
    // Seven characters hold the five digits of 65535 and two blanks.
    e->setMaxLength(7);
    return e;
}

QGroupBox* bold_group(QWidget* parent, uint32_t id, const QString& caption) {
    auto* g = new QGroupBox(caption, parent);
    set_text_id(g, id);
    set_bold_title(g);
    return g;
}

// Both dialogs take their buttons from here. accept() is virtual, so connecting to QDialog::accept
// still runs the override of the derived dialog, with its checks and writes.
QDialogButtonBox* ok_cancel(QDialog* d, const QString& ok_text) {
    auto* box = new QDialogButtonBox(d);
    QPushButton* ok = box->addButton(ok_text, QDialogButtonBox::AcceptRole);
    set_text_id(ok, ids::IDOK);
    ok->setDefault(true);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    set_text_id(cancel, ids::IDCANCEL);
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

} // namespace

// Reads the number digit by digit and gives either a port with error 0, or value 0 with a text id.
// Leading zeros do no harm: "0080" gives 80. A sign, a point or a blank between digits counts as
// out of range.
port_check check_port(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {0, ids::IDS_E_FIELD_REQUIRED};
    uint32_t v = 0;
    for (QChar c : t) {
        // Comparing with '0' and '9' keeps out the digits of other scripts, which QChar::isDigit
        // would accept and the subtraction below would turn into wrong values.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return {0, ids::IDS_E_PORT_RANGE};
        v = v * 10 + uint32_t(c.unicode() - '0');
        // Testing after each digit stops the loop before v can overflow, however long the text.
        // "70000" passes 7, 70, 700 and 7000 and is refused at 70000.
        if (v > 65535)
            return {0, ids::IDS_E_PORT_RANGE};
    }
    // Catches "0" and "000", which pass the loop.
    if (v == 0)
        return {0, ids::IDS_E_PORT_RANGE};
    return {uint16_t(v), 0};
}

connection_dialog::connection_dialog(config_store& cfg, QWidget* parent)
    : QDialog(parent), m_cfg(cfg), m_balloon(new BalloonTip(this)) {
    set_text_section(this, ids::IDD_CONNECTION);
    setWindowTitle(QStringLiteral("Connection Preferences"));

    auto* proxy = bold_group(this, ids::IDC_LABEL1, QStringLiteral("Web proxy"));
    auto* pg = new QGridLayout(proxy);
    mode = new QButtonGroup(this);
    // The index in these two arrays becomes the button's id in the group, and refresh() and
    // accept() compare that id with 0, 1 and 2. Reordering the entries changes what gets stored.
    const uint32_t rids[3] = {idc_mode_none, idc_mode_auto, idc_mode_manual};
    const QString captions[3] = {QStringLiteral("&Disable"),
                                 QStringLiteral("Use the &system's proxy settings"),
                                 QStringLiteral("&Manual configuration")};
    for (int i = 0; i < 3; ++i) {
        auto* r = new QRadioButton(captions[i], proxy);
        set_text_id(r, rids[i]);
        mode->addButton(r, i);
        // Each button spans four columns, because the manual row below holds two labels and two
        // fields side by side.
        pg->addWidget(r, i, 0, 1, 4);
    }
    address = edit(proxy, idc_address, QStringLiteral("Proxy address"));
    port = port_edit(proxy, idc_port, QStringLiteral("Proxy port"));
    port->setMaximumWidth(70);
    auto* al = new QLabel(QStringLiteral("&Address:"), proxy);
    al->setBuddy(address);
    auto* pl = new QLabel(QStringLiteral("P&ort:"), proxy);
    pl->setBuddy(port);
    pg->addWidget(al, 3, 0);
    pg->addWidget(address, 3, 1);
    pg->addWidget(pl, 3, 2);
    pg->addWidget(port, 3, 3);

    auto* login = bold_group(this, ids::IDC_LABEL2, QStringLiteral("Proxy login"));
    auto* lg = new QGridLayout(login);
    user = edit(login, idc_user, QStringLiteral("Proxy user name"));
    password = edit(login, idc_password, QStringLiteral("Proxy password"));
    password->setEchoMode(QLineEdit::Password);
    remember = new QCheckBox(QStringLiteral("R&emember password"), login);
    set_text_id(remember, idc_remember);
    auto* ul = new QLabel(QStringLiteral("&User name:"), login);
    ul->setBuddy(user);
    auto* wl = new QLabel(QStringLiteral("Pass&word:"), login);
    wl->setBuddy(password);
    lg->addWidget(ul, 0, 0);
    lg->addWidget(user, 0, 1);
    lg->addWidget(wl, 1, 0);
    lg->addWidget(password, 1, 1);
    lg->addWidget(remember, 2, 1);

    auto* ports = bold_group(this, ids::IDC_LABEL3, QStringLiteral("Fixed local ports"));
    auto* tg = new QGridLayout(ports);
    fix_udp = new QCheckBox(QStringLiteral("UD&P port"), ports);
    set_text_id(fix_udp, idc_fix_udp);
    udp_port = port_edit(ports, idc_udp_port, QStringLiteral("UDP port"));
    fix_tcp = new QCheckBox(QStringLiteral("&TCP port"), ports);
    set_text_id(fix_tcp, idc_fix_tcp);
    tcp_port = port_edit(ports, idc_tcp_port, QStringLiteral("TCP port"));
    tg->addWidget(fix_udp, 0, 0);
    tg->addWidget(udp_port, 0, 1);
    tg->addWidget(fix_tcp, 1, 0);
    tg->addWidget(tcp_port, 1, 1);
    // The empty third column takes the spare width, so the port fields stay beside their boxes.
    tg->setColumnStretch(2, 1);

    auto* v = new QVBoxLayout(this);
    v->addWidget(proxy);
    v->addWidget(login);
    v->addWidget(ports);
    v->addWidget(ok_cancel(this, QStringLiteral("OK")));
    translate_window(this);

    // Two settings make one mode. With bit 0x04 clear the mode is 0, whatever srv_proxy_auto says;
    // with it set, srv_proxy_auto chooses between 1 and 2. A mask of 0x06 without the auto flag
    // gives 2.
    const int m = (cfg.srv_conn_mask & 0x04) == 0 ? 0 : cfg.srv_proxy_auto ? 1 : 2;
    mode->button(m)->setChecked(true);
    address->setText(from_utf8(cfg.srv_proxy_addr));
    port->setText(QString::number(cfg.srv_proxy_port));
    user->setText(from_utf8(cfg.srv_proxy_user));
    password->setText(from_utf8(cfg.srv_proxy_pass));
    remember->setChecked(cfg.srv_proxy_save_pass);
    fix_udp->setChecked(cfg.fix_udp_port);
    udp_port->setText(QString::number(cfg.udp_port));
    fix_tcp->setChecked(cfg.fix_tcp_port);
    tcp_port->setText(QString::number(cfg.tcp_port));

    connect(mode, &QButtonGroup::idClicked, this, [this] { refresh(); });
    connect(fix_udp, &QCheckBox::clicked, this, [this] { refresh(); });
    connect(fix_tcp, &QCheckBox::clicked, this, [this] { refresh(); });
    // The clicked signals come only from the user, not from the setChecked calls above, so the
    // first enabling has to be done by hand.
    refresh();
}

// Derives the enabled state of the fields from the mode and the two port boxes. Login fields are
// usable in both proxy modes, address and port only in the manual one; the local ports do not
// depend on the proxy.
void connection_dialog::refresh() {
    const int m = mode->checkedId();
    address->setEnabled(m == 2);
    port->setEnabled(m == 2);
    user->setEnabled(m == 1 || m == 2);
    password->setEnabled(m == 1 || m == 2);
    remember->setEnabled(m == 1 || m == 2);
    udp_port->setEnabled(fix_udp->isChecked());
    tcp_port->setEnabled(fix_tcp->isChecked());
    // A field's label is greyed with it, so that nothing looks usable that is not.
    for (QLabel* l : findChildren<QLabel*>())
        if (l->buddy() != nullptr)
            l->setEnabled(l->buddy()->isEnabled());
}

// Points the balloon at the field in error and returns false, on which accept() gives up.
bool connection_dialog::valid_port(QLineEdit* e) {
    const port_check c = check_port(e->text());
    if (c.error == 0)
        return true;
    m_balloon->show_text(e, c.error);
    return false;
}

// All checks come before the first write, so a refused entry leaves the configuration untouched
// and the dialog open.
void connection_dialog::accept() {
    const int m = mode->checkedId();
    const QString addr = address->text().trimmed();
    if (m == 2) {
        if (addr.isEmpty()) {
            m_balloon->show_text(address, ids::IDS_E_FIELD_REQUIRED);
            return;
        }
        if (!valid_port(port))
            return;
    }
    // The box is tested first, so a bad text in a greyed port field cannot block OK.
    if (fix_udp->isChecked() && !valid_port(udp_port))
        return;
    if (fix_tcp->isChecked() && !valid_port(tcp_port))
        return;
    if (m == 0) {
        // Only this bit changes: 0x07 becomes 0x03. srv_proxy_auto keeps its last value, which has
        // no effect on the mode while the bit is clear.
        m_cfg.srv_conn_mask &= ~uint32_t(0x04);
    } else {
        m_cfg.srv_conn_mask |= 0x04;
        m_cfg.srv_proxy_auto = m == 1;
    }
    // Address and login are stored in every mode, so they are still there when the proxy is
    // switched on again. The address is trimmed; user name and password are taken exactly as
    // typed, since blanks may belong to them.
    m_cfg.srv_proxy_addr = to_utf8(addr);
    m_cfg.srv_proxy_user = to_utf8(user->text());
    m_cfg.srv_proxy_pass = to_utf8(password->text());
    m_cfg.srv_proxy_save_pass = remember->isChecked();
    m_cfg.fix_udp_port = fix_udp->isChecked();
    m_cfg.fix_tcp_port = fix_tcp->isChecked();
    // A port text that was not checked (its box is off, or the proxy is not manual) is written
    // only when it is a port; otherwise the stored one stays.
    auto keep_port = [](QLineEdit* e, uint16_t& out) {
        const port_check c = check_port(e->text());
        if (c.error == 0)
            out = c.value;
    };
    keep_port(port, m_cfg.srv_proxy_port);
    keep_port(udp_port, m_cfg.udp_port);
    keep_port(tcp_port, m_cfg.tcp_port);
    // Asked for once the last field is set, so that the request covers the whole set of values.
    m_cfg.request_save();
    log_printf("ui: connection preferences saved (proxy mode %d)\n", m);
    QDialog::accept();
}

proxy_login_dialog::proxy_login_dialog(config_store& cfg, QWidget* parent)
    : QDialog(parent), m_cfg(cfg) {
    set_text_section(this, ids::IDD_PROXY_LOGIN);
    setWindowTitle(QStringLiteral("Web Proxy Login"));
    auto* picture = new QLabel(this);
    picture->setPixmap(message_picture(0x30, 32)); // a key would be nicer; the warning mark says "stop"
    auto* text = new QLabel(QStringLiteral("The web proxy asks for a user name and a password."), this);
    set_text_id(text, ids::IDC_TEXT1);
    text->setWordWrap(true);
    user = edit(this, idc_login_user, QStringLiteral("Proxy user name"));
    password = edit(this, ids::IDC_PASSWORD, QStringLiteral("Proxy password"));
    password->setEchoMode(QLineEdit::Password);
    remember = new QCheckBox(QStringLiteral("R&emember password"), this);
    set_text_id(remember, idc_login_remember);
    auto* ul = new QLabel(QStringLiteral("&User name:"), this);
    ul->setBuddy(user);
    auto* pl = new QLabel(QStringLiteral("&Password:"), this);
    pl->setBuddy(password);

    auto* g = new QGridLayout;
    g->addWidget(ul, 0, 0);
    g->addWidget(user, 0, 1);
    g->addWidget(pl, 1, 0);
    g->addWidget(password, 1, 1);
    g->addWidget(remember, 2, 1);
    auto* head = new QHBoxLayout;
    head->addWidget(picture, 0, Qt::AlignTop);
    head->addWidget(text, 1);
    auto* v = new QVBoxLayout(this);
    v->addLayout(head);
    v->addLayout(g);
    v->addWidget(ok_cancel(this, QStringLiteral("&Submit")));
    translate_window(this);

    user->setText(from_utf8(cfg.srv_proxy_user));
    password->setText(from_utf8(cfg.srv_proxy_pass));
    remember->setChecked(cfg.srv_proxy_save_pass);
    (user->text().isEmpty() ? user : password)->setFocus();
    // With the stored password selected, typing in that field replaces it instead of adding to it.
    password->selectAll();
}

// Takes the entries without any check, so empty ones are stored too. Proxy mode, address and ports
// stay as they are.
void proxy_login_dialog::accept() {
    m_cfg.srv_proxy_user = to_utf8(user->text());
    m_cfg.srv_proxy_pass = to_utf8(password->text());
    m_cfg.srv_proxy_save_pass = remember->isChecked();
    m_cfg.request_save();
    log_printf("ui: proxy login saved\n");
    QDialog::accept();
}

} // namespace tv
