// The sleep notice over a real bus: a private dbus-daemon stands in for the system bus, and a
// second connection that owns logind's name says PrepareForSleep.
#include "ui/os/sleep_watch.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#ifdef TV_WITH_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#endif

#include <gtest/gtest.h>

namespace tv {
namespace {

#ifdef TV_WITH_DBUS
struct private_bus {
    QProcess daemon;
    QString address;
    bool start() {
        const QString exe = QStandardPaths::findExecutable("dbus-daemon");
        if (exe.isEmpty())
            return false;
        daemon.start(exe, {"--session", "--nofork", "--print-address"});
        if (!daemon.waitForStarted())
            return false;
        while (!daemon.canReadLine())
            if (!daemon.waitForReadyRead(-1))
                return false;
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        return !address.isEmpty();
    }
    ~private_bus() {
        daemon.terminate();
        daemon.waitForFinished(-1);
    }
};

// Says PrepareForSleep(start) as the given name's owner.
void say(QDBusConnection& c, bool start) {
    QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "PrepareForSleep");
    m << start;
    ASSERT_TRUE(c.send(m));
}

TEST(sleep_watch_test, only_loginds_going_to_sleep_counts) {
    private_bus bus;
    if (!bus.start())
        GTEST_SKIP() << "no dbus-daemon";
    sleep_watch watch(nullptr, bus.address);
    ASSERT_TRUE(watch.listening());
    int sleeps = 0;
    QObject::connect(&watch, &sleep_watch::going_to_sleep, [&] { ++sleeps; });

    // Someone else saying it is not heard.
    QDBusConnection other = QDBusConnection::connectToBus(bus.address, "sleep-test-other");
    ASSERT_TRUE(other.isConnected());
    say(other, true);
    // A round trip: the bus has passed that signal on before anything logind says below.
    other.interface()->isServiceRegistered("org.freedesktop.login1");

    QDBusConnection logind = QDBusConnection::connectToBus(bus.address, "sleep-test-logind");
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.interface()->registerService("org.freedesktop.login1"));
    say(logind, false); // waking up
    say(logind, true);
    // The bus delivers in order: once the last one is in, the others have been seen.
    while (sleeps == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    EXPECT_EQ(sleeps, 1);
    QDBusConnection::disconnectFromBus("sleep-test-other");
    QDBusConnection::disconnectFromBus("sleep-test-logind");
}
#endif

} // namespace
} // namespace tv
