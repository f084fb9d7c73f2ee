// Small dialogs around the service and presence: the idle interval, the service control (who may
// use the service's user interface, and the way back to running as an application) and the
// starting window shown while the engine or the service starts.
#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tv {

class BalloonTip;
class ui_settings;
class window_prompter;

// A group's title in bold, its controls in the normal font.
void set_bold_title(QGroupBox* g);

// The idle interval's text: trimmed, one whole decimal number of at least 5 seconds (and no more
// than fits a signed 32-bit number); nothing otherwise.
std::optional<uint32_t> parse_idle_interval(const QString& text);

// The user list's text: one name per line, spaces and tabs around a name dropped, blank lines
// skipped; sorted, each name once.
std::set<std::u16string> parse_user_list(const QString& text);

class idle_interval_dialog final : public QDialog {
    Q_OBJECT
public:
    idle_interval_dialog(uint32_t seconds, QWidget* parent = nullptr);
    QLineEdit* edit() const { return m_edit; }
    QPushButton* set_button() const { return m_set; }
    // The interval that OK took (valid after OK).
    uint32_t seconds() const { return m_seconds; }
    void accept() override;

private:
    void refresh();
    QLineEdit* m_edit;
    QPushButton* m_set;
    uint32_t m_seconds = 0;
};

class manage_service_dialog final : public QDialog {
    Q_OBJECT
public:
    // revert: ends this process so that the next start runs as an application (after the box's
    // Yes).
    manage_service_dialog(ui_settings& ui, window_prompter* boxes, std::function<void()> revert,
                          QWidget* parent = nullptr);
    QButtonGroup* access() const { return m_access; } // 0 any user, 1 the listed ones
    QPlainTextEdit* users() const { return m_users; }
    QPushButton* run_app_button() const { return m_run_app; }
    BalloonTip* balloon() const { return m_balloon; }
    void accept() override;

private:
    void refresh();
    ui_settings& m_ui;
    window_prompter* m_boxes;
    std::function<void()> m_revert;
    QButtonGroup* m_access;
    QPlainTextEdit* m_users;
    QPushButton* m_run_app;
    BalloonTip* m_balloon;
};

// The starting window: the application's mark and one line of text, no caption, on top.
class starting_window final : public QWidget {
    Q_OBJECT
public:
    explicit starting_window(const QString& text, QWidget* parent = nullptr);
    QString text() const;

private:
    QLabel* m_text;
};

} // namespace tv
