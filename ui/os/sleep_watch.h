// The system is about to sleep: logind's PrepareForSleep(true) on the system bus.
#pragma once

#include <QObject>
#include <QString>

namespace tv {

class sleep_watch : public QObject {
    Q_OBJECT
public:
    // Listens on the bus at that address (a test's own bus), or on the system bus when empty.
    // False from listening() when there is no bus to listen on.
    explicit sleep_watch(QObject* parent = nullptr, const QString& bus_address = {});
    ~sleep_watch() override;
    bool listening() const { return m_listening; }

signals:
    void going_to_sleep();

private slots:
    void prepare_for_sleep(bool start);

private:
    QString m_bus_name;
    bool m_listening = false;
};

} // namespace tv
