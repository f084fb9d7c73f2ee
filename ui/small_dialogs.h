// The small dialogs that read one text for their opener: a member's label, the custom online
// status, and the nickname asked for before the first login. Each translates its texts from the
// table when it starts; none talks to the server.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>

class QLineEdit;
class QPushButton;

namespace tv {

// One line of text with Set and Cancel; Set works only while the text is not empty.
class text_dialog : public QDialog {
    Q_OBJECT
public:
    // section: the dialog's text section (its template number); max_length 0: no limit.
    text_dialog(uint32_t section, const QString& current, int max_length, QWidget* parent);
    QLineEdit* edit() const { return m_edit; }
    QPushButton* ok_button() const { return m_ok; }
    QString text() const;

private:
    QLineEdit* m_edit;
    QPushButton* m_ok;
};

// A member's label ("Network Member Label").
class label_dialog final : public text_dialog {
    Q_OBJECT
public:
    label_dialog(const QString& current, QWidget* parent = nullptr);
};

// The custom online status, at most 64 characters ("Online Status").
class status_dialog final : public text_dialog {
    Q_OBJECT
public:
    static constexpr int max_status = 64;
    status_dialog(const QString& current, QWidget* parent = nullptr);
};

// The nickname for a new identity. It proposes the given nickname, else this computer's name,
// else "anonymous", all of it selected.
class enrol_dialog final : public QDialog {
    Q_OBJECT
public:
    enrol_dialog(const QString& nickname, QWidget* parent = nullptr);
    QLineEdit* edit() const { return m_edit; }
    QString text() const;
    // What the dialog proposes for a nickname (host: this computer's name).
    static QString proposal(const QString& nickname, const QString& host);

private:
    QLineEdit* m_edit;
};

// Runs a dialog modally: the text on OK, nothing on Cancel.
std::optional<QString> ask_label(const QString& current, QWidget* parent);
std::optional<QString> ask_status(const QString& current, QWidget* parent);
std::optional<QString> ask_nickname(const QString& nickname, QWidget* parent);

} // namespace tv
