// The update checker: asks the update server whether a newer version exists and downloads it into
// a folder only the user owns ($XDG_CACHE_HOME/tervane). A download is never started: nothing
// vouches for what came over plain HTTP, so the person is told where the file is and decides. The
// exchange runs on a worker thread (one at a time); its result comes back to the user-interface
// thread, where every question and decision happens. Owned by the main window's composition;
// user-interface thread.
#pragma once

#include "foundation/version.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class QTimer;

namespace tv {

class ui_settings;

// Where the update server is. Host and ports are fixed in the program; tests put in their own,
// and short times for a server that never answers.
struct update_server {
    std::string host = "update.tervane.net";
    uint16_t ports[2] = {10080, 80};
    int connect_ms = 5000;
    int idle_ms = 20000;
    std::string folder; // where downloads go; empty: $XDG_CACHE_HOME/tervane (~/.cache/tervane)
};

class update_checker final : public QObject {
    Q_OBJECT
public:
    struct hooks {
        std::function<void(bool)> busy;                 // the status line shows the check
        std::function<void(const QString&)> inform;     // a box with OK
        std::function<bool(const QString&)> ask;        // a Yes/No question; true = Yes
    };
    update_checker(ui_settings& ui, hooks h, update_server server = {}, QObject* parent = nullptr);
    ~update_checker() override;

    // A check: asked by the person (automatic false) or by the server's notice and the retry
    // (automatic true, no questions). Nothing starts while a check or download runs.
    void check(bool automatic);
    // After the person accepted the new-version notice: a check without questions that downloads.
    void check_accepted();
    bool busy() const { return m_busy; }
    // The retry of an unattended check that failed (two minutes later).
    bool retry_armed() const;
    void retry_now();
    // The last download's file (empty when none).
    const QString& downloaded() const { return m_downloaded; }

signals:
    // A check or download ended (after its questions and boxes).
    void finished(bool ok);

private:
    struct check_result {
        bool ok = false;
        bool up_to_date = false;
        version_num version;
        std::string url;
        uint16_t port = 0;
    };
    void start(std::function<void()> work);
    void begin_check();
    void download();
    check_result run_check(const std::string& lang);
    // False on failure; refused then says why the file could not be saved (empty when the server
    // failed).
    bool run_download(const std::string& url, uint16_t port, const version_num& v, QString& path,
                      std::string& refused);
    void on_checked(const check_result& r);
    void on_downloaded(bool ok, const QString& path, const std::string& refused);
    void set_busy(bool on);
    void arm_retry();

    ui_settings& m_ui;
    hooks m_hooks;
    update_server m_server;
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
    bool m_busy = false;
    bool m_unattended = false;
    bool m_automatic = false;
    uint16_t m_port = 0;
    QString m_downloaded;
    QTimer* m_retry = nullptr;
};

} // namespace tv
