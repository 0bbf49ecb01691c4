// The application object: one copy at a time, the saved gateways loaded before the
// window opens, and an ending by signal that still goes through the window's
// destruction.
#include <QComboBox>

#include <unistd.h>
#include <csignal>

#include "app/instance_lock.h"
#include "app/main_app.h"
#include "app/translation.h"
#include "app_window_test_support.h"

using namespace varaved;
using namespace varaved::app_test;

class MainAppTest : public QObject {
    Q_OBJECT

  private slots:
    // The seed's Chinese words: what the window shows in a zh locale.
    void initTestCase() { QVERIFY(use_language(Language::kChinese)); }

    void init() {
        clear_settings();
        tunnel_double::reset();
    }

    void lock_file_lives_in_the_runtime_folder() {
        QCOMPARE(InstanceLock::path(), scratch() + "/run/ZizaRIDEvoruz.lock");
    }

    void lock_is_exclusive_until_released() {
        auto first = std::make_unique<InstanceLock>();
        QVERIFY(first->acquire());
        InstanceLock second;
        QVERIFY(!second.acquire());
        first.reset();
        QVERIFY(second.acquire());
    }

    void second_copy_is_refused() {
        InstanceLock running;  // the first copy
        QVERIFY(running.acquire());
        MessageRecorder messages;
        CMainApp app(MainWindowOptions{});
        QVERIFY(!app.InitInstance());
        QCOMPARE(messages.texts, std::vector<std::string>{"应用程序不可以重复启动"});
        QCOMPARE(messages.kinds, std::vector<MessageKind>{MessageKind::kError});
        QCOMPARE(tunnel_double::record().init_calls, 0);  // no window, no tunnel
    }

    // A second start still says so, and brings the running copy's window to the front
    // even when that one is hidden (no notification area needed to get it back).
    void second_start_brings_the_first_window_forward() {
        MessageRecorder messages;
        CMainApp first(MainWindowOptions{});
        bool hidden_before = false;
        bool shown_after = false;
        bool refused = false;
        // Whatever is found, the first copy is ended at the close, so that a failure
        // does not hold the test.
        QTimer::singleShot(0, [&] {
            if (CMainDlg* window = first.m_pMainWnd) {
                window->showMinimized();
                window->hide();
                hidden_before = !window->isVisible();
                CMainApp second(MainWindowOptions{});
                refused = !second.InitInstance();
                // The ring is taken by the first copy's event loop.
                shown_after = QTest::qWaitFor(
                    [window] { return window->isVisible() && !window->isMinimized(); });
            }
            ::kill(::getpid(), SIGTERM);
        });
        QVERIFY(!first.InitInstance());
        QVERIFY(hidden_before);
        QVERIFY(refused);
        QVERIFY(shown_after);
        QCOMPARE(messages.texts, std::vector<std::string>{"应用程序不可以重复启动"});
        QCOMPARE(tunnel_double::record().init_calls, 1);  // the second copy made no tunnel
    }

    void runs_the_window_and_ends_on_a_signal() {
        GatewayList saved;
        QVERIFY(saved.Add("GW1", "demo", "pw", "office"));
        MessageRecorder messages;
        CMainApp app(MainWindowOptions{});
        int gateways_shown = -1;
        // Once the window runs: look at it, then ask the program to end as the
        // session's end or `kill` would.
        QTimer::singleShot(0, [&app, &gateways_shown] {
            QVERIFY(app.m_pMainWnd != nullptr);
            gateways_shown = app.m_pMainWnd->m_gatewayBox->count();
            ::kill(::getpid(), SIGTERM);
        });
        QVERIFY(!app.InitInstance());
        QCOMPARE(app.m_gateways.count, 1);
        QCOMPARE(gateways_shown, 1);
        QVERIFY(app.m_pMainWnd == nullptr);
        QCOMPARE(tunnel_double::record().init_calls, 1);
        QCOMPARE(tunnel_double::record().shutdown_calls, 1);
        QVERIFY(messages.texts.empty());  // no quit question on a signal
    }
};

QTEST_MAIN(MainAppTest)
#include "app_main_app_test.moc"
