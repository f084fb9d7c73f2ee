// The settings dialog: a page list on the left and six pages (status, window, system, security,
// messaging, presence). It reads the configuration when it opens and writes it back on OK, then
// tells the engine and the main window what must change at once. The same dialog runs against the
// engine's own configuration and against the service link's copy.
#pragma once

#include "engine/session_api.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeWidget;

namespace tv {

class BalloonTip;
class config_store;
class ui_settings;
class window_prompter;

// What the dialog needs of its surroundings besides the engine and the configuration.
struct settings_env {
    bool service_mode = false; // the engine runs in the service, this is its user interface
    bool is_admin = false;
    window_prompter* boxes = nullptr; // information boxes and Yes/No questions
    // The main window: its status line and caption, its taskbar button, its tree (full: labels or
    // presence lines changed), the open chat windows' taskbar setting.
    std::function<void()> refresh_status;
    std::function<void(bool shown)> show_in_taskbar;
    std::function<void(bool full)> rebuild_tree;
    std::function<void()> chat_taskbar_changed;
    // The nickname and master-password dialogs; true when they ended with OK. Absent: the button
    // is disabled.
    std::function<bool(QWidget* parent)> change_nickname;
    std::function<bool(QWidget* parent)> master_password;
    std::function<bool(QWidget* parent)> connection_preferences;
    // Opens the configuration folder in the file manager.
    std::function<void(const std::string& folder)> open_folder;
    // Application mode: registers the service and ends this process so that it starts again
    // through the service. Absent: the service button is disabled.
    std::function<bool()> switch_to_service;
    // Service mode: the service-control dialog (its revert button ends the process).
    std::function<void(QWidget* parent)> manage_service;
    // True once the process is on its way out (the dialog then closes).
    std::function<bool()> ending;
    // The idle-interval dialog: the new interval, or nothing for Cancel.
    std::function<std::optional<uint32_t>(QWidget* parent, uint32_t current)> idle_interval;
};

class settings_dialog final : public QDialog {
    Q_OBJECT
public:
    settings_dialog(session_api& api, config_store& cfg, ui_settings& ui, settings_env env,
                    QWidget* parent = nullptr);
    ~settings_dialog() override;

    enum page_index { page_status, page_window, page_system, page_security, page_messaging,
                      page_presence, page_count };
    void show_page(int index);
    int current_page() const;

    // Re-reads the status page (every second while open).
    void refresh_status_page();
    // Re-reads the key list.
    void refresh_keys();

    // The controls, for the tests and the pictures.
    QListWidget* page_list() const { return m_list; }
    QWidget* page(int index) const;
    QTreeWidget* key_list() const { return m_keys; }
    QLabel* version_text() const { return m_version; }
    QLabel* account_text() const { return m_account; }
    QLabel* nickname_text() const { return m_nickname; }
    QLabel* type_text() const { return m_type; }

    QCheckBox *taskbar = nullptr, *hide_offlines = nullptr, *confirm_exit = nullptr,
              *confirm_evict = nullptr;
    QButtonGroup* label_group = nullptr;
    QLineEdit* label_format = nullptr;
    QComboBox* dbl_click = nullptr;
    QCheckBox *auto_start = nullptr, *auto_update = nullptr, *keep_driver = nullptr,
              *disable_upnp = nullptr;
    QPushButton *service_button = nullptr, *master_button = nullptr, *folder_button = nullptr;
    QCheckBox *im_enable = nullptr, *im_taskbar = nullptr, *im_sound = nullptr,
              *im_no_typing = nullptr, *im_log = nullptr;
    QButtonGroup* im_mode = nullptr;
    QCheckBox *presence = nullptr, *status_peer = nullptr, *auto_away = nullptr,
              *web_status = nullptr;
    QPushButton* away_button = nullptr;
    QCheckBox *block_ms = nullptr, *block_default = nullptr;
    QPushButton *nick_button = nullptr, *connection_button = nullptr;

    // The interval the presence page shows (seconds).
    uint32_t idle_seconds() const { return m_idle_sec; }

    // Copies a key list row's fingerprint, removes a peer's key from the cache (not the own row).
    void copy_fingerprint(int row);
    void remove_key(int row);

    // OK: every page's values into the configuration, then what must change at once.
    void accept() override;

private:
    QWidget* make_status_page();
    QWidget* make_window_page();
    QWidget* make_system_page();
    QWidget* make_security_page();
    QWidget* make_messaging_page();
    QWidget* make_presence_page();
    void load();
    void refresh_dependents();
    void service_clicked();
    void key_menu(const QPoint& at);
    void change_nickname();
    void change_idle_interval();
    void keep_startup_link(bool had_link);

    session_api& m_api;
    config_store& m_cfg;
    ui_settings& m_ui;
    settings_env m_env;
    QListWidget* m_list = nullptr;
    QStackedWidget* m_pages = nullptr;
    QLabel *m_version = nullptr, *m_account = nullptr, *m_nickname = nullptr, *m_type = nullptr;
    QTreeWidget* m_keys = nullptr;
    QTimer* m_status_timer = nullptr;
    QString m_away_template;
    uint32_t m_idle_sec = 300;
};

// The status page's texts.
QString version_text(const ui_settings& ui, bool service_mode);
// "not connected", "native ...", "SSL", "SSL through proxy" by the session's state and I/O mode.
QString connection_type_text(uint32_t state, uint32_t io_mode);
// The hexadecimal fingerprint of a public-key record; empty when the record does not parse.
QString key_record_fingerprint(const std::string& record);

} // namespace tv
