// The system's sleep notice (see sleep_watch.h).
#include "ui/os/sleep_watch.h"

#include "foundation/log.h"

#ifdef TV_WITH_DBUS
#include <QDBusConnection>
#endif

namespace tv {

sleep_watch::sleep_watch(QObject* parent, const QString& bus_address) : QObject(parent) {
#ifdef TV_WITH_DBUS
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus_address.isEmpty()) {
        // The object's address in hex makes the connection name differ between watchers alive at
        // the same time, so that one does not share or close another's connection.
        m_bus_name = "tervane-sleep-" + QString::number(quintptr(this), 16);
        bus = QDBusConnection::connectToBus(bus_address, m_bus_name);
    }
    // Only logind's own name is heard: on the system bus nobody else can take it.
    m_listening = bus.isConnected() &&
                  bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                              SLOT(prepare_for_sleep(bool)));
    // Failing to listen is not fatal: the object stays usable and just never emits.
    if (!m_listening)
        log_printf("ui: no system bus, sleep is not noticed\n");
#else
    (void)bus_address;
#endif
}

// The name is set just for a connection opened by address; the shared system bus connection is
// left open for its other users.
sleep_watch::~sleep_watch() {
#ifdef TV_WITH_DBUS
    if (!m_bus_name.isEmpty())
        QDBusConnection::disconnectFromBus(m_bus_name);
#endif
}

// The same signal comes with false on waking up, which is dropped here.
void sleep_watch::prepare_for_sleep(bool start) {
    if (!start)
        return;
    log_printf("ui: the system goes to sleep\n");
    emit going_to_sleep();
}

} // namespace tv
