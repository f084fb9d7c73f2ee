// The dialogs that send one request each to the server and wait for its answer: join a network,
// create one, change a network's password, set the account's master password, change the
// nickname. Each installs itself as the engine's one result listener; the answer either ends the
// dialog or shows a balloon on the control it concerns. The rules (input limits, what each answer
// code shows) are plain functions so that they can be read and tested as tables.
#pragma once

#include "engine/session_api.h"
#include "foundation/bytes.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

class QFormLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tv {

class BalloonTip;
class config_store;
class prompter;
struct message_request;

// Input limits, in characters.
constexpr int network_name_min = 4, network_name_max = 64;
constexpr int nickname_max = 127;
constexpr int master_password_min = 3;
// Help pages behind the balloons of some answers.
inline constexpr const char* help_full = "/help/full.html";
inline constexpr const char* help_limit = "/help/limit.html";

// Answer codes of the server that the dialogs tell apart.
namespace answer {
constexpr uint8_t ok = 1, create_dup = 15, join_not_found = 20, join_owner = 21, join_dup = 22,
                  join_denied = 23, join_auth = 24, join_full = 25, create_limit = 224,
                  join_limit = 230, join_approval = 231, join_banned = 232, join_locked = 233,
                  wrong_password = 235;
} // namespace answer

// What a failing answer shows: a balloon with this text, on the password edit instead of the
// name, with an optional help page behind it.
struct answer_balloon {
    uint32_t text = 0;
    bool on_password = false;
    const char* help = nullptr;
};
// The join dialog's balloon for a failing code other than 231 (approval), which asks instead.
answer_balloon join_answer(uint8_t code, bool password_empty);
// The create dialog's balloon for a failing code (always on the name).
answer_balloon create_answer(uint8_t code);

// Input checks: 0 when the input may be sent, else the text of the balloon.
uint32_t check_network_name(const QString& name);
// The create dialog's password: the prompt text counts as empty, and a password is required.
uint32_t check_create_password(const QString& password, const QString& prompt);
// Which control a failed check points at.
enum class field { none, name, password, confirm, existing };
struct check_result {
    uint32_t text = 0;
    field at = field::none;
};
check_result check_network_password(const QString& password, const QString& confirm);
check_result check_master_password(bool has_master, const QString& existing,
                                   const QString& password, const QString& confirm);
uint32_t check_nickname(const QString& nickname);

// The shared pattern: OK validates and sends one request; an answer arrives through on_result.
// While a request is out, OK is off and a second OK ends the dialog. The change notice of the
// main window ends it unless the session is logged in. A late answer, after the dialog is gone,
// reaches nobody.
class request_dialog : public QDialog, public result_cb {
    Q_OBJECT
public:
    // boxes: who shows questions and notices (null: the rich message box).
    request_dialog(session_api& api, uint32_t section, prompter* boxes, QWidget* parent);
    ~request_dialog() override;

    // Shows the dialog and runs it modally until it ends; Accepted after success.
    int run();
    // What run does before its loop: shows the dialog (subclasses may start at once).
    virtual void start();

    // The engine's answer to the request.
    void on_result(uint8_t code) final;
    // The model changed (the main window's notice).
    virtual void model_changed();

    bool pending() const { return m_pending; }
    uint32_t last_code() const { return m_last_code; }
    // The text id of the balloon shown last and the control it points at (null when none).
    uint32_t balloon_text() const { return m_balloon_text; }
    QWidget* balloon_control() const;
    BalloonTip* balloon() const { return m_balloon; }
    QPushButton* ok_button() const { return m_ok; }
    // The help page of the last failing answer, empty when it has none.
    QString help_url() const;
    // Opens pages of the help links (tests replace it); false when nothing was opened.
    std::function<bool(const QString&)> open_url;
    // Shows a box after the dialog has ended, 250 ms later (tests replace it).
    std::function<void(const message_request&)> after_close;

signals:
    // A dialog that worked unseen has come into view (its opener restores the main window).
    void surfaced();

protected:
    // Validates the controls and sends the request; false when a balloon said why not.
    virtual bool send() = 0;
    // A failing or special answer; success goes to succeeded().
    virtual void failed(uint8_t code) = 0;
    virtual void succeeded() = 0;

    void ok_clicked();
    void show_balloon(QWidget* control, uint32_t text);
    void listen();
    void set_busy(bool busy, QWidget* also = nullptr);
    // Ends the dialog with OK and shows text (information) 250 ms later.
    void succeed_with(uint32_t text);
    int ask(const message_request& r);
    QString text(uint32_t id, uint32_t variant = 0) const;
    QLineEdit* add_edit(QFormLayout* form, uint32_t label_id, bool hidden);

    session_api& m_api;
    uint32_t m_section;
    prompter* m_boxes;
    BalloonTip* m_balloon;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QVBoxLayout* m_body;
    bool m_pending = false;
    bool m_ended = false;
    // OK while a request is out: ends the dialog, or (where a second OK would send the request
    // again) does nothing.
    bool m_ok_while_pending_ends = true;
    uint32_t m_last_code = 0;
    uint32_t m_balloon_text = 0;
    const char* m_help = nullptr;
};

// Join a network. Filled in by another process's request, it works unseen and becomes visible
// only when the join fails.
class join_dialog final : public request_dialog {
    Q_OBJECT
public:
    join_dialog(session_api& api, config_store& cfg, prompter* boxes, QWidget* parent = nullptr);
    // A request from another process: name and password filled in, the dialog unseen.
    void fill(const QString& name, const QString& password);
    void start() override;
    bool hidden_mode() const { return m_hidden; }
    uint8_t approval_request() const { return m_approval; }
    QLineEdit* name_edit() const { return m_name; }
    QLineEdit* password_edit() const { return m_password; }
    void setVisible(bool visible) override;

protected:
    bool send() override;
    void failed(uint8_t code) override;
    void succeeded() override;

private:
    void surface();
    config_store& m_cfg;
    QLineEdit* m_name;
    QLineEdit* m_password;
    uint8_t m_approval = 0;
    bool m_hidden = false;
    bytes m_sent;
};

// Create a network; a password is required.
class create_dialog final : public request_dialog {
    Q_OBJECT
public:
    create_dialog(session_api& api, prompter* boxes, QWidget* parent = nullptr);
    QLineEdit* name_edit() const { return m_name; }
    QLineEdit* password_edit() const { return m_password; }

protected:
    bool send() override;
    void failed(uint8_t code) override;
    void succeeded() override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    QLineEdit* m_name;
    QLineEdit* m_password;
    QString m_prompt;
    bytes m_sent;
};

// Change a network's password; ends when the network goes away.
class network_pass_dialog final : public request_dialog {
    Q_OBJECT
public:
    network_pass_dialog(session_api& api, const bytes& network, prompter* boxes,
                        QWidget* parent = nullptr);
    void model_changed() override;
    QLineEdit* network_edit() const { return m_network; }
    QLineEdit* password_edit() const { return m_password; }
    QLineEdit* confirm_edit() const { return m_confirm; }

protected:
    bool send() override;
    void failed(uint8_t code) override;
    void succeeded() override;

private:
    bytes m_name;
    QLineEdit* m_network;
    QLineEdit* m_password;
    QLineEdit* m_confirm;
};

// Set the account's master password (the existing one first when there is one).
class master_pass_dialog final : public request_dialog {
    Q_OBJECT
public:
    master_pass_dialog(session_api& api, prompter* boxes, QWidget* parent = nullptr);
    QLineEdit* existing_edit() const { return m_existing; }
    QLineEdit* password_edit() const { return m_password; }
    QLineEdit* confirm_edit() const { return m_confirm; }

protected:
    bool send() override;
    void failed(uint8_t code) override;
    void succeeded() override;

private:
    QLineEdit* m_existing;
    QLineEdit* m_password;
    QLineEdit* m_confirm;
};

// Change the nickname; the new one is kept in the configuration once the server took it.
class nickname_dialog final : public request_dialog {
    Q_OBJECT
public:
    nickname_dialog(session_api& api, config_store& cfg, prompter* boxes,
                    QWidget* parent = nullptr);
    QLineEdit* current_edit() const { return m_current; }
    QLineEdit* nickname_edit() const { return m_new; }

protected:
    bool send() override;
    void failed(uint8_t code) override;
    void succeeded() override;

private:
    config_store& m_cfg;
    QLineEdit* m_current;
    QLineEdit* m_new;
    bytes m_sent;
};

} // namespace tv
