// How the client reaches the mediation server: the Connection Preferences dialog (proxy mode, the
// manual proxy and its credentials, fixed local tunnel ports) and the Web Proxy Login dialog that
// opens when the proxy asks for credentials. Both write the configuration and ask for a save; the
// engine takes the values at its next connection.
#pragma once

#include <QDialog>

#include <cstdint>

class QButtonGroup;
class QCheckBox;
class QLineEdit;

namespace tv {

class BalloonTip;
class config_store;

// A port field's text: trimmed, one whole unsigned decimal number of 1..65535. error is 0, or the
// text id of the message (the field is required; the value is out of range or not a number).
struct port_check {
    uint16_t value = 0;
    uint32_t error = 0;
};
port_check check_port(const QString& text);

class connection_dialog final : public QDialog {
    Q_OBJECT
public:
    explicit connection_dialog(config_store& cfg, QWidget* parent = nullptr);

    QButtonGroup* mode = nullptr; // 0 no proxy, 1 the system's settings, 2 manual
    QLineEdit *address = nullptr, *port = nullptr, *user = nullptr, *password = nullptr;
    QCheckBox* remember = nullptr;
    QCheckBox *fix_udp = nullptr, *fix_tcp = nullptr;
    QLineEdit *udp_port = nullptr, *tcp_port = nullptr;
    BalloonTip* balloon() const { return m_balloon; }

    void accept() override;

private:
    void refresh();
    bool valid_port(QLineEdit* edit);

    config_store& m_cfg;
    BalloonTip* m_balloon;
};

class proxy_login_dialog final : public QDialog {
    Q_OBJECT
public:
    explicit proxy_login_dialog(config_store& cfg, QWidget* parent = nullptr);

    QLineEdit *user = nullptr, *password = nullptr;
    QCheckBox* remember = nullptr;

    void accept() override;

private:
    config_store& m_cfg;
};

} // namespace tv
