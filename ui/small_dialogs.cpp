// The label, status and enrolment dialogs (see small_dialogs.h).
#include "ui/small_dialogs.h"

#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

namespace tv {

namespace {

// Builds the button row for both kinds of dialog here. The buttons carry only text ids; their
// words come from the translate_window call at the end of each constructor, so a row added after
// that call would keep Qt's own captions. The row is a child of d, which deletes it.
QDialogButtonBox* ok_cancel(QDialog* d) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    set_text_id(box->button(QDialogButtonBox::Ok), ids::IDOK);
    set_text_id(box->button(QDialogButtonBox::Cancel), ids::IDCANCEL);
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

// With the edit as its buddy, the label passes the focus on to it when the user presses the
// mnemonic key of the translated text.
QLabel* buddy_label(QLineEdit* edit, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    set_text_id(l, ids::IDC_LABEL1);
    l->setBuddy(edit);
    return l;
}

} // namespace

text_dialog::text_dialog(uint32_t section, const QString& current, int max_length, QWidget* parent)
    : QDialog(parent), m_edit(new QLineEdit(this)) {
    set_text_section(this, section);
    // A length of 0 leaves Qt's own default limit in force. With 64, a current text of 70
    // characters opens as its first 64.
    if (max_length > 0)
        m_edit->setMaxLength(max_length);
    m_edit->setText(current);
    m_edit->selectAll();
    auto* box = ok_cancel(this);
    m_ok = box->button(QDialogButtonBox::Ok);
    auto* v = new QVBoxLayout(this);
    v->addWidget(buddy_label(m_edit, this));
    v->addWidget(m_edit);
    v->addWidget(box);
    // Runs on every edit and once by hand below, since the setText above came before the
    // connection. An empty current text therefore opens with the button disabled; a single space
    // already enables it.
    auto refresh = [this] { m_ok->setEnabled(!m_edit->text().isEmpty()); };
    connect(m_edit, &QLineEdit::textChanged, this, refresh);
    refresh();
    // Must come after the label and the buttons are in place, because it walks the children that
    // exist at the time of the call.
    translate_window(this);
    setMinimumWidth(300);
}

QString text_dialog::text() const { return m_edit->text(); }

label_dialog::label_dialog(const QString& current, QWidget* parent)
    : text_dialog(ids::IDD_ALTNAME, current, 0, parent) {}

status_dialog::status_dialog(const QString& current, QWidget* parent)
    : text_dialog(ids::IDD_STATUS, current, max_status, parent) {}

QString enrol_dialog::proposal(const QString& nickname, const QString& host) {
    if (!nickname.isEmpty())
        return nickname;
    if (!host.isEmpty())
        return host;
    return QStringLiteral("anonymous");
}

enrol_dialog::enrol_dialog(const QString& nickname, QWidget* parent)
    : QDialog(parent), m_edit(new QLineEdit(this)) {
    set_text_section(this, ids::IDD_ENROLL);
    auto* intro = new QLabel(this);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    set_text_id(intro, ids::IDC_TEXT11);
    auto* note = new QLabel(this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    set_text_id(note, ids::IDC_TEXT13);
    // The host name is looked up here and passed in, so proposal() depends on its arguments alone.
    m_edit->setText(proposal(nickname, QSysInfo::machineHostName()));
    m_edit->setSelection(0, int(m_edit->text().size()));
    auto* v = new QVBoxLayout(this);
    v->addWidget(intro);
    v->addWidget(buddy_label(m_edit, this));
    v->addWidget(m_edit);
    v->addWidget(note);
    v->addWidget(ok_cancel(this));
    translate_window(this);
    setMinimumWidth(360);
}

QString enrol_dialog::text() const { return m_edit->text(); }

namespace {

// exec() blocks in a nested event loop. Closing the window counts as a rejection and gives
// nullopt, like Cancel. The text is read after the dialog has closed, which works because the
// caller still holds d on its stack.
template <class D> std::optional<QString> run(D& d) {
    if (d.exec() != QDialog::Accepted)
        return std::nullopt;
    return d.text();
}

} // namespace

std::optional<QString> ask_label(const QString& current, QWidget* parent) {
    label_dialog d(current, parent);
    return run(d);
}

std::optional<QString> ask_status(const QString& current, QWidget* parent) {
    status_dialog d(current, parent);
    return run(d);
}

std::optional<QString> ask_nickname(const QString& nickname, QWidget* parent) {
    enrol_dialog d(nickname, parent);
    return run(d);
}

} // namespace tv
