// The idle-interval, service-control and starting windows.
#include "ui/service_dialogs.h"

#include "foundation/config.h"
#include "foundation/log.h"
#include "ui/balloon_tip.h"
#include "ui/main_window.h"
#include "ui/pictures.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <limits>

namespace tv {

namespace {

// Builds three small windows in code and turns typed text into checked values. Two free parsers,
// one for the interval and one for the user list, do the checking, and the dialogs call them from
// accept(), so refused text leaves the dialog open. The interval dialog keeps its result for the
// caller to fetch, while the service dialog writes into the ui_settings it refers to and requests
// a save. Both set their text ids before translate_window runs and finish by calling refresh(),
// which matches the enabled states to the starting values.
enum : uint32_t { idc_interval = 1180 };

// Grey hints keep 4.5:1 against the dialog's background.
void grey(QLabel* l) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor(0x59, 0x59, 0x59));
    l->setPalette(p);
}

} // namespace

void set_bold_title(QGroupBox* g) {
    // A font set on the box would reach every control inside it.
    g->setStyleSheet(QStringLiteral("QGroupBox { font-weight: bold; }"));
}

// Reads the digits one by one into a 64-bit value and checks the limit after each, so the sum
// cannot overflow however long the text is. " +30 " gives 30, while "4", "-10", "5.5" and "1 0"
// give nothing.
std::optional<uint32_t> parse_idle_interval(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-')))
        ++i;
    // Catches both an empty text and a lone sign, so t[0] below exists.
    if (i == t.size())
        return std::nullopt;
    const bool negative = t[0] == QLatin1Char('-');
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        const QChar c = t[i];
        // Compares with the ASCII digits, so digits of other scripts are refused too.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        v = v * 10 + (c.unicode() - '0');
        // "2147483647" passes, "2147483648" stops here at its last digit.
        if (v > std::numeric_limits<int32_t>::max())
            return std::nullopt;
    }
    if (negative || v < 5)
        return std::nullopt;
    return uint32_t(v);
}

// The set does the sorting and drops repeats: "bob\r\n ann \n\nbob" gives ann, bob. Names are
// compared exactly, so "Ann" and "ann" both stay.
std::set<std::u16string> parse_user_list(const QString& text) {
    std::set<std::u16string> out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        QString s = line;
        // Splitting at the line feed leaves the carriage return of a CRLF ending. It has to go
        // before the trimming, because blank() does not count it and would stop there.
        if (s.endsWith(QLatin1Char('\r')))
            s.chop(1);
        qsizetype b = 0, e = s.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (b < e && blank(s[b]))
            ++b;
        while (e > b && blank(s[e - 1]))
            --e;
        if (e > b)
            out.insert(s.mid(b, e - b).toStdU16String());
    }
    return out;
}

idle_interval_dialog::idle_interval_dialog(uint32_t seconds, QWidget* parent) : QDialog(parent) {
    set_text_section(this, ids::IDD_IDLE_SEC);
    setWindowTitle(QStringLiteral("Idle Interval"));
    m_edit = new QLineEdit(QString::number(seconds), this);
    set_text_id(m_edit, idc_interval);
    m_edit->setAccessibleName(QStringLiteral("Idle interval in seconds"));
    auto* hint = new QLabel(QStringLiteral("in seconds, minimum value - 5 sec"), this);
    set_text_id(hint, ids::IDC_TEXT1);
    grey(hint);
    hint->setBuddy(m_edit);
    auto* box = new QDialogButtonBox(this);
    m_set = box->addButton(QStringLiteral("Set"), QDialogButtonBox::AcceptRole);
    set_text_id(m_set, ids::IDOK);
    m_set->setDefault(true);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    set_text_id(cancel, ids::IDCANCEL);
    // accept() is virtual, so this connection reaches the override below and its check.
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* v = new QVBoxLayout(this);
    v->addWidget(m_edit);
    v->addWidget(hint);
    v->addWidget(box);
    translate_window(this);
    connect(m_edit, &QLineEdit::textChanged, this, [this] { refresh(); });
    m_edit->selectAll();
    // The initial text was set before textChanged was connected, so the button's first state needs
    // this call. A starting value below 5 opens with Set disabled.
    refresh();
}

void idle_interval_dialog::refresh() { m_set->setEnabled(parse_idle_interval(m_edit->text()).has_value()); }

// Parses again instead of relying on the button's state. On failure m_seconds keeps its earlier
// value and the dialog stays open.
void idle_interval_dialog::accept() {
    auto v = parse_idle_interval(m_edit->text());
    if (!v)
        return; // Enter with Set disabled
    m_seconds = *v;
    QDialog::accept();
}

// ui is held by reference and boxes as a plain pointer, so both must outlive the dialog.
manage_service_dialog::manage_service_dialog(ui_settings& ui, window_prompter* boxes,
                                             std::function<void()> revert, QWidget* parent)
    : QDialog(parent), m_ui(ui), m_boxes(boxes), m_revert(std::move(revert)),
      m_balloon(new BalloonTip(this)) {
    set_text_section(this, ids::IDD_MANAGE_SERVICE);
    setWindowTitle(QStringLiteral("Tervane Service Control"));

    auto* mode = new QGroupBox(QStringLiteral("Running mode"), this);
    set_text_id(mode, ids::IDC_FRAME1);
    auto* access = new QGroupBox(QStringLiteral("Who may use Tervane on this computer"), this);
    set_text_id(access, ids::IDC_FRAME2);
    set_bold_title(mode);
    set_bold_title(access);
    m_run_app = new QPushButton(QStringLiteral("&Revert to running Tervane as an application .."), mode);
    set_text_id(m_run_app, ids::IDC_RUN_APP);
    m_run_app->setAutoDefault(false);
    // Without a revert function the button stays disabled. The click handler relies on this, since
    // calling an empty std::function throws.
    m_run_app->setEnabled(bool(m_revert));
    auto* mv = new QHBoxLayout(mode);
    mv->addWidget(m_run_app);
    mv->addStretch(1);

    m_access = new QButtonGroup(this);
    auto* any = new QRadioButton(QStringLiteral("&Any user"), access);
    set_text_id(any, ids::IDC_ALLOW_ANY);
    auto* these = new QRadioButton(QStringLiteral("&Only these users:"), access);
    set_text_id(these, ids::IDC_ALLOW_THESE);
    // The ids 0 and 1 are what refresh() and accept() compare checkedId() with.
    m_access->addButton(any, 0);
    m_access->addButton(these, 1);
    m_users = new QPlainTextEdit(access);
    set_text_id(m_users, ids::IDC_USERS);
    m_users->setAccessibleName(QStringLiteral("User names"));
    // Tab moves on to the next control instead of typing a tab into the list.
    m_users->setTabChangesFocus(true);
    auto* hint = new QLabel(QStringLiteral("Enter one username per line"), access);
    set_text_id(hint, ids::IDC_TEXT1);
    grey(hint);
    auto* av = new QVBoxLayout(access);
    av->addWidget(any);
    av->addWidget(these);
    av->addWidget(m_users);
    av->addWidget(hint);

    auto* box = new QDialogButtonBox(this);
    QPushButton* ok = box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    set_text_id(ok, ids::IDOK);
    ok->setDefault(true);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    set_text_id(cancel, ids::IDCANCEL);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* v = new QVBoxLayout(this);
    v->addWidget(mode);
    v->addWidget(access, 1);
    v->addWidget(box);
    translate_window(this);

    m_access->button(ui.gui_anyone ? 0 : 1)->setChecked(true);
    QString list;
    // The newline after the last name leaves an empty line, which parse_user_list skips on the way
    // back.
    for (const std::u16string& u : ui.gui_user)
        list += QString::fromStdU16String(u) + QStringLiteral("\n");
    m_users->setPlainText(list);
    // idClicked comes from user clicks and not from setChecked, hence the explicit refresh() at
    // the end.
    connect(m_access, &QButtonGroup::idClicked, this, [this] { refresh(); });
    connect(m_run_app, &QPushButton::clicked, this, [this] {
        // No prompter counts as a No, so the revert cannot run unconfirmed.
        if (m_boxes == nullptr || !m_boxes->ask(ui_text(ids::IDS_CONFIRM_APP)))
            return;
        log_printf("ui: back to running as an application\n");
        m_revert();
        // Leaves through reject(), so edits made in this dialog are not stored.
        reject();
    });
    refresh();
    resize(420, 360);
}

// Disabling the list keeps its text, and accept() still reads it.
void manage_service_dialog::refresh() { m_users->setEnabled(m_access->checkedId() == 1); }

void manage_service_dialog::accept() {
    std::set<std::u16string> users = parse_user_list(m_users->toPlainText());
    const bool listed = m_access->checkedId() == 1;
    // Checked before m_ui is touched, so a refusal changes no setting.
    if (listed && users.empty()) {
        m_users->setFocus();
        m_balloon->show_at(m_users, ui_text(ids::IDS_RPC_LIST_EMPTY), ui_text(ids::IDS_ERROR),
                           BalloonTip::icon::warning);
        return;
    }
    // The names are stored in "any user" mode as well, so they are shown again when the dialog is
    // next built from the same settings.
    m_ui.gui_user = std::move(users);
    m_ui.gui_anyone = !listed;
    m_ui.request_save();
    QDialog::accept();
}

starting_window::starting_window(const QString& text, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    set_text_section(this, ids::IDD_STARTING);
    setObjectName(QStringLiteral("starting"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xF4, 0xF6, 0xF8));
    p.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    // The labels created below inherit these colours from the window.
    setPalette(p);
    auto* icon = new QLabel(this);
    icon->setPixmap(app_picture(32));
    m_text = new QLabel(text, this);
    QFont f = m_text->font();
    f.setPointSizeF(f.pointSizeF() * 1.15);
    m_text->setFont(f);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(18, 14, 24, 14);
    h->setSpacing(14);
    h->addWidget(icon);
    h->addWidget(m_text, 1);
    setWindowTitle(window_text(ids::IDD_STARTING, 0));
    adjustSize();
    // Comes after adjustSize(), so a long text keeps its natural width and a short one is widened
    // to 280.
    setMinimumWidth(280);
}

QString starting_window::text() const { return m_text->text(); }

} // namespace tv
