// The settings dialog's pages, a port balloon, Connection Preferences, the proxy login, the
// service-control dialog and the starting window, over the scripted engine.
#include "tests/ui_demo/settings_scenes.h"

#include "engine/session_state.h"
#include "tests/ui/fake_engine.h"
#include "transport/rsa.h"
#include "ui/connection_dialogs.h"
#include "ui/main_window.h"
#include "ui/service_dialogs.h"
#include "ui/settings_dialog.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>

namespace tv {

namespace {

// Builds one dialog or small window per named scene, filled with fixed data so that each run shows
// the same content apart from the generated keys. add_settings_scenes only stores factories in the
// caller's map; a widget is made when its factory is called, and the caller then owns it and has
// to show it. The scenes share one static configuration, filled on first use, while the settings
// pages work on a copy of it. Engine, configurations and prompters are static so that they stay
// valid after a factory has returned. A QApplication must exist before any factory runs.
fake_config& scene_config() {
    static fake_config cfg;
    static bool made = false;
    if (!made) {
        made = true;
        cfg.identity = 0x0A4D0001;
        cfg.nickname = "oak";
        cfg.program_version = {1, 0, 0, 1};
        cfg.presence = true;
        cfg.auto_away = true;
        cfg.auto_away_sec = 300;
        cfg.tray_only = false;
        cfg.default_peer_info.label_type = 3;
        cfg.default_peer_info.label_format = "$ADDR - $NICK";
        cfg.allow_service = true;
        cfg.srv_conn_mask = 7;
        cfg.srv_proxy_auto = false;
        cfg.srv_proxy_addr = "proxy.example.lan";
        cfg.srv_proxy_port = 3128;
        cfg.srv_proxy_user = "anna";
        cfg.srv_proxy_pass = "secret";
        cfg.fix_udp_port = true;
        cfg.udp_port = 4500;
        cfg.gui_anyone = false;
        cfg.gui_user = {u"anna", u"ben"};
        rsa_public_key pub;
        rsa_private_key priv;
        // If generation fails, own_public_key keeps its initial value and the scene is still
        // built.
        if (rsa_generate(1024, 65537, pub, priv)) {
            count_form_scope form(true);
            put_rsa_public(cfg.own_public_key, pub);
        }
    }
    return cfg;
}

// The scene's own key cache: three peers.
class scene_keys final : public config_store, public ui_settings {
public:
    // Copies just the two base parts, so changes made through this object do not reach the shared
    // scene configuration.
    explicit scene_keys(fake_config& base) {
        config_store::operator=(base);
        ui_settings::operator=(base);
        // The map sorts by id, so visitors see ...02, ...03, ...07 whatever the order here. The
        // ids are IPv4 addresses in one number: 0x0A4D0002 is 10.77.0.2.
        for (uint32_t id : {0x0A4D0007u, 0x0A4D0002u, 0x0A4D0003u}) {
            rsa_public_key pub;
            rsa_private_key priv;
            if (rsa_generate(1024, 65537, pub, priv)) {
                count_form_scope form(true);
                put_rsa_public(keys[id], pub);
            }
        }
    }
    // Reports no key even for an id in the map; the entries are reached only through
    // for_each_peer_key.
    bool get_peer_key(uint32_t, bytes&) override { return false; }
    void put_peer_key(uint32_t, const bytes&) override {}
    void delete_peer_key(uint32_t a) override { keys.erase(a); }
    // A visitor must not delete the entry it is being shown: erasing it would invalidate the
    // iterator of this loop.
    void for_each_peer_key(peer_key_visitor& v) override {
        for (auto& [a, k] : keys)
            v.on_peer_key(a, k);
    }
    bool in_peer_routes(uint32_t, uint32_t) override { return false; }
    void request_save() override {}
    bool has_startup_link() override { return true; }
    void create_startup_link() override {}
    void remove_startup_link() override {}
    uint32_t get_last_message(std::string_view) override { return 0; }
    void set_last_message(std::string_view, uint32_t) override {}
    std::map<uint32_t, bytes> keys;
};

// Answers every prompt at once with a refusal or an empty value, so no modal box can hold up a
// scene.
class quiet_boxes final : public window_prompter {
public:
    void inform(const QString&) override {}
    bool ask(const QString&) override { return false; }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
};

std::unique_ptr<QWidget> settings_scene(int page, bool service_mode) {
    static fake_config plain;
    static fake_engine eng(plain);
    // The copy is taken on the first call only; later settings scenes in the same process share
    // it, including any edits.
    static scene_keys cfg(scene_config());
    static quiet_boxes boxes;
    eng.set_state(uint32_t(session_state::online));
    eng.io_mode = 2;
    settings_env env;
    env.service_mode = service_mode;
    env.is_admin = true;
    env.boxes = &boxes;
    env.change_nickname = [](QWidget*) { return false; };
    env.master_password = [](QWidget*) { return false; };
    env.connection_preferences = [](QWidget*) { return false; };
    env.open_folder = [](const std::string&) {};
    env.idle_interval = [](QWidget*, uint32_t) -> std::optional<uint32_t> { return {}; };
    // Only the callback that fits the mode is set; the other keeps its default from settings_env.
    if (service_mode)
        env.manage_service = [](QWidget*) {};
    else
        env.switch_to_service = [] { return false; };
    auto d = std::make_unique<settings_dialog>(eng, cfg, cfg, env);
    d->move(200, 150);
    d->show_page(page);
    // button(2) looks up a button by id, not by position, and returns null if the group has no
    // such id.
    if (page == settings_dialog::page_window)
        d->label_group->button(2)->setFocus();
    return d;
}

std::unique_ptr<QWidget> connection_scene(bool balloon) {
    auto d = std::make_unique<connection_dialog>(scene_config());
    d->move(300, 150);
    if (balloon) {
        connection_dialog* dp = d.get();
        // The raw pointer is captured because the unique_ptr is moved out on return. With dp as
        // context, Qt drops the call if the dialog is destroyed within the 300 ms.
        QTimer::singleShot(300, dp, [dp] {
            // 70000 is above 65535, the highest port number.
            dp->port->setText("70000");
            dp->accept(); // refused: the balloon points at the port
        });
    }
    return d;
}

} // namespace

void add_settings_scenes(scene_map& scenes) {
    // The order must follow the dialog's page numbers. A page added without a name here would
    // leave a null pointer, which std::string must not be given.
    const char* pages[settings_dialog::page_count] = {"status", "window", "system",
                                                      "security", "messaging", "presence"};
    // i is captured by value, since the factory runs after the loop has ended.
    for (int i = 0; i < settings_dialog::page_count; ++i)
        scenes[std::string("settings-") + pages[i]] = [i] { return settings_scene(i, false); };
    scenes["settings-system-service"] = [] {
        return settings_scene(settings_dialog::page_system, true);
    };
    scenes["connection"] = [] { return connection_scene(false); };
    scenes["connection-port-balloon"] = [] { return connection_scene(true); };
    scenes["proxy-login"] = [] {
        auto d = std::make_unique<proxy_login_dialog>(scene_config());
        d->move(300, 200);
        return d;
    };
    scenes["manage-service"] = [] {
        // Static because the dialog receives its address and outlives this call.
        static quiet_boxes boxes;
        auto d = std::make_unique<manage_service_dialog>(scene_config(), &boxes, [] {});
        d->move(300, 150);
        return d;
    };
    scenes["idle-interval"] = [] {
        auto d = std::make_unique<idle_interval_dialog>(300);
        d->move(350, 250);
        return d;
    };
    scenes["starting"] = [] {
        auto w = std::make_unique<starting_window>(QStringLiteral("Starting Tervane .."));
        w->move(380, 330);
        return w;
    };
    scenes["starting-service"] = [] {
        auto w = std::make_unique<starting_window>(ui_text(ids::IDS_STARTING_SVC));
        w->move(380, 330);
        return w;
    };
}

} // namespace tv
