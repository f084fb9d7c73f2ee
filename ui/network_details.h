// The Network Details dialog: one network's facts, and for a member with the rights its access
// options, ban list, welcome and announcement texts, administrators and what they may do. Edits
// stay in the dialog until OK, which sends only what differs from the network as the engine has it.
#pragma once

#include "engine/session_api.h"
#include "foundation/bytes.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace tv {

class config_store;
class network;
class prompter;

// Network bits the dialog edits.
constexpr uint32_t netbit_locked = 0x10, netbit_password = 0x20, netbit_approval = 0x40;
// The member's own rights that open pages and controls.
namespace right {
constexpr uint32_t password = 0x08, access = 0x10, ban = 0x40, welcome = 0x80,
                   announcement = 0x100, admins = 0x1000, encryption = 0x2000;
} // namespace right
// What administrators may do (the administrators' permission word).
namespace admin_right {
constexpr uint32_t password = 0x08, access = 0x10, evict = 0x20, ban = 0x40, welcome = 0x80,
                   announcement = 0x100, approve = 0x200;
constexpr uint32_t all = password | access | evict | ban | welcome | announcement | approve;
} // namespace admin_right
constexpr int welcome_max = 511, announcement_max = 127;

enum class details_page { info, access, bans, messages, admins };
// The pages a member with these rights sees, in list order.
std::vector<details_page> details_pages(uint32_t rights);

// What the dialog's controls hold at OK.
struct details_edit {
    bool encryption_on = false;
    bool lock = false, password = false, approval = false;
    std::set<uint32_t> unban;
    std::map<uint32_t, bool> admin_edit; // member -> administrator, as edited
    uint32_t admin_checks = 0;           // the seven checks, as admin_right bits
    bytes welcome, announcement;
};

// The changes OK sends; empty parts send nothing.
struct details_changes {
    std::set<uint32_t> unban;
    std::optional<uint32_t> bits;
    std::optional<uint32_t> admin_word;
    std::set<uint32_t> admins_added, admins_removed;
    std::optional<bytes> welcome, announcement;
    bool empty() const;
};
// The difference between the network (with its rights at this moment) and the edits.
details_changes diff_details(const network& n, const details_edit& e);
// Sends them in the server's order: unbans, bits, permission word, administrators, welcome text,
// announcement.
void send_details_changes(session_api& api, const bytes& name, const details_changes& c);

class network_details final : public QDialog {
    Q_OBJECT
public:
    // identity: the own address (the owner line says "you" for it).
    network_details(session_api& api, config_store& cfg, const bytes& name, uint32_t identity,
                    prompter* boxes, QWidget* parent = nullptr);

    // The main window's change notice: refresh, or end when the network or the login is gone.
    void model_changed();
    // Collects the edits and sends what changed (OK).
    void apply();

    const std::vector<details_page>& pages() const { return m_pages; }
    QListWidget* page_list() const { return m_list; }
    void show_page(details_page p);
    details_edit edits() const;

    QLabel* owner_label() const { return m_owner; }
    QLabel* summary_label() const { return m_summary; }
    QPushButton* encryption_button() const { return m_encryption; }
    QCheckBox* lock_check() const { return m_lock; }
    QCheckBox* password_check() const { return m_password; }
    QCheckBox* approval_check() const { return m_approve; }
    QPushButton* set_password_button() const { return m_set_pass; }
    QTreeWidget* ban_list() const { return m_bans; }
    QPushButton* unban_button() const { return m_unban_button; }
    QPlainTextEdit* welcome_edit() const { return m_welcome; }
    QPlainTextEdit* announcement_edit() const { return m_notice; }
    QTreeWidget* admin_list() const { return m_admins; }
    QCheckBox* admin_check(uint32_t bit) const;
    // Double-click on an administrator row.
    void toggle_admin(uint32_t peer_id);
    void unban_selected();
    void toggle_encryption();
    // Opens the network password dialog (tests replace it).
    std::function<void()> open_password_dialog;

private:
    network* record() const;
    QWidget* make_info();
    QWidget* make_access();
    QWidget* make_bans();
    QWidget* make_messages();
    QWidget* make_admins();
    void refresh();
    void refresh_info(const network& n);
    void refresh_access(const network& n);
    void refresh_bans(const network& n);
    void refresh_messages(const network& n);
    void refresh_admins(const network& n);
    void lock_clicked();
    QString label_of(uint32_t id, bool ask_nickname);
    QString text(uint32_t section, uint32_t id, uint32_t variant = 0) const;

    session_api& m_api;
    config_store& m_cfg;
    bytes m_name;
    uint32_t m_identity;
    prompter* m_boxes;
    std::vector<details_page> m_pages;
    QListWidget* m_list = nullptr;
    QStackedWidget* m_stack = nullptr;
    QLabel *m_net_name = nullptr, *m_owner = nullptr, *m_summary = nullptr, *m_enc = nullptr;
    QPushButton* m_encryption = nullptr;
    QCheckBox *m_lock = nullptr, *m_password = nullptr, *m_approve = nullptr;
    QPushButton* m_set_pass = nullptr;
    QTreeWidget* m_bans = nullptr;
    QPushButton* m_unban_button = nullptr;
    QPlainTextEdit *m_welcome = nullptr, *m_notice = nullptr;
    QPushButton* m_undo = nullptr;
    QTreeWidget* m_admins = nullptr;
    std::map<uint32_t, QCheckBox*> m_admin_checks;
    bool m_encryption_on = false;
    std::set<uint32_t> m_unban;
    std::map<uint32_t, bool> m_admin_edit;
    bool m_texts_loaded = false;
};

} // namespace tv
