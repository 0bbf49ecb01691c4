// The main window against the tunnel stand-in: validation, the connect/disconnect
// states driven by scripted statuses, the gateway drop-down list, settings and the
// autostart entry, hiding, the quit question and the shutdown on destruction.
#include <QScopeGuard>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <cstdio>
#include <cstring>

#include "app/dialog_template.h"
#include "settings/autostart.h"
#include "settings/settings_store.h"
#include "app/texts.h"
#include "app/translation.h"
#include "app_window_test_support.h"
#include "tunnel/status_text.h"

using namespace varaved;
using namespace varaved::app_test;

namespace {

// Casts the control with this id to a line edit; qobject_cast yields null when the id names
// another kind of widget or none at all, and callers dereference the result, so pass only ids of
// line edits.
QLineEdit* edit(CMainDlg& dlg, int id) {
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}
// Same cast for check boxes. Tests click the box returned here when they need the window's click
// handler to run (saving, autostart), and use CheckDlgButton when they only set the state.
QCheckBox* box(CMainDlg& dlg, int id) {
    return qobject_cast<QCheckBox*>(dlg.GetDlgItem(id));
}

// A line edit's whole text shows.
bool fits(CMainDlg& dlg, int id) {
    // Compares the text's pixel width in the edit's own font against the edit's width.
    QLineEdit* line = edit(dlg, id);
    // The 8 pixels leave room for the frame and inner padding: an edit 150 pixels wide passes only
    // if its text is at most 142 pixels wide.
    return line->fontMetrics().horizontalAdvance(line->text()) + 8 <= line->width();
}

// A fingerprint whose SHA-256 starts 3f:a2:19:88:7c:01:d2:45.
void set_fingerprint(TunnelSecurityInfo& security) {
    // Eight chosen bytes followed by 24 filler bytes make 32 bytes, the length of a SHA-256
    // digest, so only the leading bytes are pinned and the rest is padding.
    QByteArray digest = QByteArray::fromHex("3fa219887c01d245") + QByteArray(24, 'x');
    // Base64 of 32 bytes ends in one '=', which OmitTrailingEquals drops. The result follows the
    // "SHA256:" prefix form that the window turns back into colon-separated hex.
    QByteArray text = "SHA256:" + digest.toBase64(QByteArray::OmitTrailingEquals);
    // snprintf cuts the text to the buffer size and always ends it with a terminator, so a long
    // text cannot overrun the fixed field.
    std::snprintf(security.fingerprint, sizeof security.fingerprint, "%s", text.constData());
}

// Only writes the three edits; nothing is validated and no tunnel call happens until a test calls
// OnConnect or clicks the button.
void fill_fields(CMainDlg& dlg, const char* serial, const char* account, const char* password) {
    dlg.SetDlgItemText(IDC_SERIAL, qs(serial));
    dlg.SetDlgItemText(IDC_ACCOUNT, qs(account));
    dlg.SetDlgItemText(IDC_PASSWORD, qs(password));
}

// What the user sees: the button, the status line and the notification tip.
struct Shown {
    // Connect button text: 连接 when idle, 正在连接 during the first attempt, 断开连接 when connected, 取消重连
    // while retrying.
    QString button;
    // In the steps below, false only during the first attempt, before any status has been shown.
    bool enabled;
    QString status_line;
    // The notification tip: "VaraVED\n" followed by each message line, each line ending in a
    // newline.
    QString tip;
};

// Reads all four visible values at once, so each step of a test compares one snapshot against one
// expected row.
Shown shown(CMainDlg& dlg) {
    return {dlg.m_connectButton->text(), dlg.m_connectButton->isEnabled(),
            dlg.GetDlgItemText(IDC_STATUS_LINE), qs(dlg.TipText())};
}

// The lambda captures the flag by value, so the options stay valid after this returns. The window
// asks this function instead of the real system tray, which lets both branches run on the
// offscreen platform.
MainWindowOptions with_tray(bool available) {
    MainWindowOptions options;
    options.tray_available = [available] { return available; };
    return options;
}

// Writes each pair as a string value under the key the window reads at start, so a test can set up
// what earlier runs would have saved.
void write_settings(std::initializer_list<std::pair<const char*, const char*>> values) {
    SettingsKey key;
    // A QVERIFY inside a void helper returns only from the helper; the failure is still recorded,
    // but the calling test keeps running.
    QVERIFY(key.open(SettingsRoot::kLocalMachine, "Software\\Zenotek\\VPNClient",
                     SettingsKey::Access::kWrite));
    // Each pair is a value name and its text, such as {"SAVE", "1"}; an empty text, as in {"PASS",
    // ""}, overwrites the stored value.
    for (const auto& [name, value] : values) key.write_string(name, value);
    // close() reports whether the writes reached storage; a later window would read stale values
    // if it failed.
    QVERIFY(key.close());
}

}  // namespace

class MainDlgTest : public QObject {
    Q_OBJECT

  private slots:
    // The seed's Chinese words: what the window shows in a zh locale.
    void initTestCase() { QVERIFY(use_language(Language::kChinese)); }

    // Runs before each test function and before each data row, so counts such as connect_calls
    // refer only to the current row.
    void init() {
        clear_settings();
        tunnel_double::reset();
    }

    // Checks every control of the main window against its template entry: class, first text, and
    // position in dialog units converted to pixels.
    void template_102_controls() {
        Dialogs app;
        auto dlg = app.main_window();
        QCOMPARE(dlg->windowTitle(), qs("客户端"));
        // Converts template dialog units to pixels for the dialog's font, scaling x and y
        // separately, so the expected sizes follow whatever font the platform gives.
        DialogUnits units(dlg->font());
        // The seed's 149 units and a line below the status line: path and encryption.
        QCOMPARE(dlg->size(), QSize(units.x(161), units.y(162)));
        struct Control {
            int id;
            const char* kind;
            const char* text;
            QRect at;  // dialog units
        };
        // Each row gives the id, the class name expected from the meta-object, the first text, and
        // the template rectangle in dialog units.
        const Control controls[] = {
            {IDC_GATEWAY_BOX, "QComboBox", "", {56, 8, 81, 12}},
            {IDC_MANAGE_GATEWAYS, "QPushButton", "...", {140, 8, 16, 12}},
            {IDC_SERIAL, "QLineEdit", "", {56, 26, 80, 12}},
            {IDC_ACCOUNT, "QLineEdit", "", {56, 45, 80, 12}},
            {IDC_PASSWORD, "QLineEdit", "", {56, 65, 80, 12}},
            {IDC_REMEMBER_PASSWORD, "QCheckBox", "记住密码", {31, 86, 43, 10}},
            {IDC_AUTO_CONNECT, "QCheckBox", "自动连接", {86, 86, 43, 10}},
            {IDC_AUTO_START, "QCheckBox", "开机启动", {31, 104, 43, 10}},
            {IDC_DEFAULT_ROUTE, "QCheckBox", "默认路由", {86, 104, 43, 10}},
            {IDC_CONNECT, "QPushButton", "连接", {55, 118, 50, 14}},
            {IDC_STATUS_LINE, "QLineEdit", "", {0, 137, 161, 12}},
            {IDC_LINK_LINE, "QLineEdit", "", {0, 149, 161, 12}},
        };
        for (const Control& control : controls) {
            QWidget* item = dlg->GetDlgItem(control.id);
            // The message is the numeric id, so a missing control names itself in the failure
            // output.
            QVERIFY2(item != nullptr, qPrintable(QString::number(control.id)));
            QCOMPARE(item->metaObject()->className(), control.kind);
            QCOMPARE(dlg->GetDlgItemText(control.id), qs(control.text));
            // Geometry must match the converted rectangle exactly; any layout that moves or
            // stretches controls fails here.
            QCOMPARE(item->geometry(), units.rect(control.at.x(), control.at.y(),
                                                  control.at.width(), control.at.height()));
            // No control reaches outside the dialog, the status and link lines included.
            QVERIFY(dlg->rect().contains(item->geometry()));
        }
        QCOMPARE(edit(*dlg, IDC_PASSWORD)->echoMode(), QLineEdit::Password);
        QVERIFY(edit(*dlg, IDC_STATUS_LINE)->isReadOnly());
        QCOMPARE(edit(*dlg, IDC_STATUS_LINE)->alignment(), Qt::AlignCenter);
        // The default button is the one Enter presses, so Enter starts or stops a connection.
        QVERIFY(dlg->m_connectButton->isDefault());
        QStringList labels;
        // The list is compared in order below, so it follows the order in which the window creates
        // its labels.
        for (QLabel* label : dlg->findChildren<QLabel*>()) {
            labels << label->text();
            // The Chinese labels fit their template width in the dialog font.
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->text()));
        }
        QCOMPARE(labels, QStringList({qs("选择网关："), qs("网关序列号："), qs("客户端帐号："),
                                      qs("客户端密码：")}));
        // No box is checked, because init cleared the settings that would set them.
        for (QCheckBox* check : dlg->findChildren<QCheckBox*>()) {
            QVERIFY2(check->sizeHint().width() <= check->width(), qPrintable(check->text()));
            QVERIFY(!check->isChecked());
        }
    }

    // Outside a zh locale the window is English, and every English text fits where the
    // Chinese one stood.
    void template_102_in_english() {
        // Switches the window texts to English. The guard puts Chinese back even if a check fails
        // and returns early, so later slots still see Chinese texts.
        QVERIFY(use_language(Language::kEnglish));
        auto chinese_again = qScopeGuard([] { use_language(Language::kChinese); });
        {
            Dialogs app;
            auto dlg = app.main_window();
            QCOMPARE(dlg->windowTitle(), qs("VaraVED Client"));
            QCOMPARE(dlg->GetDlgItemText(IDC_CONNECT), qs("Connect"));
            QCOMPARE(dlg->GetDlgItemText(IDC_REMEMBER_PASSWORD), qs("Remember"));
            QStringList labels;
            for (QLabel* label : dlg->findChildren<QLabel*>()) {
                labels << label->text();
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                         qPrintable(label->text()));
            }
            QCOMPARE(labels, QStringList({qs("Gateway:"), qs("Serial:"), qs("Account:"),
                                          qs("Password:")}));
            for (QCheckBox* check : dlg->findChildren<QCheckBox*>()) {
                QVERIFY2(check->sizeHint().width() <= check->width(), qPrintable(check->text()));
            }
            // The language is still English while the window exists; creating it did not reset the
            // choice.
            QCOMPARE(ui_language(), Language::kEnglish);
        }
    }

    // Started while the service runs a connection (varaved-cli up, its own
    // [connection]): the window shows it, with its path and encryption, and leaves it up
    // when it quits.
    void takes_over_a_connection_started_elsewhere() {
        // The recorder stays empty only if the window shows no box while taking over.
        MessageRecorder messages;
        auto& tunnel = tunnel_double::record();
        // The first status poll already reports connected, before the window has called connect.
        tunnel_double::script({kTunnelConnected});
        tunnel.running_serial = "GW-CLI";
        // Only the tooltip's prefix is checked below, so the time part that follows it is left
        // open.
        tunnel.uptime_seconds = 90;
        set_fingerprint(tunnel.security);
        Dialogs app;
        {
            auto dlg = app.main_window();
            dlg->OnInitDialog();
            QCOMPARE(shown(*dlg).button, qs("断开连接"));
            QCOMPARE(dlg->GetDlgItemText(IDC_SERIAL), qs("GW-CLI"));
            QCOMPARE(shown(*dlg).status_line, qs("IP:10.8.0.10 网关:10.8.0.1"));
            QCOMPARE(dlg->GetDlgItemText(IDC_LINK_LINE),
                     qs("直连 · 已加密 · 3f:a2:19:88:7c:01:d2:45"));
            // The whole link text must be visible in its one-line edit, fingerprint included.
            QVERIFY(fits(*dlg, IDC_LINK_LINE));
            QVERIFY(dlg->GetDlgItem(IDC_LINK_LINE)->toolTip().startsWith(qs("网关 GW-CLI，连接于 ")));
            // The window polls a connection it did not start, and the list stays locked as for its
            // own connection.
            QVERIFY(dlg->StatusTimerRunning());
            QVERIFY(!dlg->m_gatewayBox->isEnabled());
            QVERIFY(messages.texts.empty());
        }
        // Zero connects and zero disconnects after destruction: the window neither made nor ended
        // the connection it took over.
        QCOMPARE(tunnel.connect_calls, 0);
        QCOMPARE(tunnel.disconnect_calls, 0);
    }

    // varaved-cli up and down while the window is open: the window follows the service's
    // reports without being asked.
    void follows_changes_made_elsewhere() {
        // Reports reach the window through these two hooks, so it can follow changes without
        // waiting for its timer.
        MainWindowOptions options;
        options.tunnel.watch_open = tunnel_double::watch_open;
        options.tunnel.watch_read = tunnel_double::watch_read;
        auto end_reports = qScopeGuard([] { tunnel_double::end(); });
        tunnel_double::script({kTunnelNoGateway});
        Dialogs app;
        // Only this window gets the watch hooks; others in this file rely on explicit polls.
        auto dlg = app.main_window(options);
        dlg->OnInitDialog();
        QCOMPARE(shown(*dlg).button, qs("连接"));

        auto& tunnel = tunnel_double::record();
        // A relayed path to a gateway without encryption: the status line then adds the
        // unencrypted note and the link line shows the relay.
        tunnel.running_serial = "GW-CLI";  // up, through the relay, to a legacy gateway
        tunnel.path_kind = kPathRelayed;
        tunnel.security.encrypted = 0;
        tunnel_double::script({kTunnelConnected});
        // The report is delivered through the event loop, so QTRY_COMPARE keeps processing events
        // until the button changes or its timeout ends.
        tunnel_double::report();
        QTRY_COMPARE(shown(*dlg).button, qs("断开连接"));
        QCOMPARE(shown(*dlg).status_line, qs("IP:10.8.0.10 网关:10.8.0.1 — 未加密"));
        QCOMPARE(dlg->GetDlgItemText(IDC_LINK_LINE), qs("中继 · 未加密"));

        tunnel.running_serial.clear();  // down
        tunnel_double::script({kTunnelNoGateway});
        tunnel_double::report();
        QTRY_COMPARE(shown(*dlg).button, qs("连接"));
        QCOMPARE(shown(*dlg).status_line, QString());
        QCOMPARE(dlg->GetDlgItemText(IDC_LINK_LINE), QString());
        QVERIFY(!dlg->StatusTimerRunning());
        // The list becomes usable again unless it is empty; an empty list stays disabled, as
        // gateway_list_fill_and_select shows.
        QVERIFY(dlg->m_gatewayBox->isEnabled() || dlg->m_gatewayBox->count() == 0);
        // The window went idle by following the report, not by calling disconnect itself.
        QCOMPARE(tunnel.disconnect_calls, 0);
    }

    // Fields are checked in the order serial, account, password, and only the first missing one
    // produces a message.
    void validation_messages_in_order_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("all empty") << ""
                                   << ""
                                   << "" << qs("请输入网关序列号!");
        // Account and password filled but no serial still yields the serial message, showing the
        // serial check comes first.
        QTest::newRow("no serial") << ""
                                   << "demo"
                                   << "pw" << qs("请输入网关序列号!");
        // An empty password is not reported while the account is missing: one message per attempt.
        QTest::newRow("no account") << "GW1"
                                    << ""
                                    << "" << qs("请输入客户端帐号!");
        QTest::newRow("no password") << "GW1"
                                     << "demo"
                                     << "" << qs("请输入客户端密码!");
        QTest::newRow("complete") << "GW1"
                                  << "demo"
                                  << "pw" << QString();
    }

    void validation_messages_in_order() {
        QFETCH(QString, serial);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, message);
        MessageRecorder messages;
        Dialogs app;
        auto dlg = app.main_window();
        fill_fields(*dlg, serial.toUtf8(), account.toUtf8(), password.toUtf8());
        dlg->OnConnect();
        // Either no box or exactly one; a second message would mean validation went on after the
        // first failure.
        QCOMPARE(messages.texts.size(), size_t(message.isEmpty() ? 0 : 1));
        if (!message.isEmpty()) QCOMPARE(qs(messages.texts[0].c_str()), message);
        // The tunnel is called only when all three fields are filled.
        QCOMPARE(tunnel_double::record().connect_calls, message.isEmpty() ? 1 : 0);
        // m_active becomes true exactly when the connect call was made.
        QCOMPARE(dlg->m_active, message.isEmpty());
    }

    void connect_then_scripted_statuses() {
        MessageRecorder messages;
        Dialogs app;
        QVERIFY(app.gateways.Add("GW1", "demo", "pw", "office"));
        auto dlg = app.main_window();
        dlg->OnInitDialog();
        fill_fields(*dlg, "GW1", "demo", "pw");
        // The checked box makes the window pass 1 to the tunnel's default-route setting before
        // connecting.
        dlg->CheckDlgButton(IDC_DEFAULT_ROUTE, true);
        // Clicking goes through the button's clicked signal, the same path a user takes.
        dlg->m_connectButton->click();

        auto& tunnel = tunnel_double::record();
        QCOMPARE(tunnel.serial, std::string("GW1"));
        QCOMPARE(tunnel.account, std::string("demo"));
        QCOMPARE(tunnel.password, std::string("pw"));
        QCOMPARE(tunnel.default_route, 1);
        QVERIFY(dlg->StatusTimerRunning());
        QVERIFY(!dlg->m_gatewayBox->isEnabled());
        QVERIFY(messages.texts.empty());

        const QString reconnect = qs("取消重连");
        const QString closed = qs("对方关闭连接！稍候重连！");
        const QString address = qs("IP:10.8.0.10 网关:10.8.0.1");
        const QString connected_tip =
            qs("VaraVED\n连接成功!\nIP:10.8.0.10\n网关:10.8.0.1\n掩码:255.255.255.0\n");
        // Each step scripts one status, fires the timer once, and compares all four visible values
        // with the expected row.
        const struct Step {
            int status;
            Shown expect;
        } steps[] = {
            // Status 0 equals the last one shown: nothing changes, not even the tip.
            {0, {qs("正在连接"), false, "", qs("VaraVED\n")}},
            {1, {qs("断开连接"), true, address, connected_tip}},
            {-4, {reconnect, true, closed, qs("VaraVED\n对方关闭连接！稍候重连！\n")}},
            // A new attempt: only the tip changes.
            {0, {reconnect, true, closed, qs("VaraVED\n正在连接……\n")}},
            {-6,
             {reconnect, true, qs("服务器无响应！稍候重连！"),
              qs("VaraVED\n服务器无响应！稍候重连！\n")}},
            {-2, {reconnect, true, qs("连接失败！"), qs("VaraVED\n连接失败！\n")}},
            {1, {qs("断开连接"), true, address, connected_tip}},
        };
        // m_lastStatus follows every scripted status, repeated ones included.
        for (const Step& step : steps) {
            tunnel_double::script({step.status});
            // Calls the timer handler with the status timer's id, so a step runs at once instead
            // of waiting for the real timer.
            dlg->OnTimer(kStatusTimerId);
            Shown now = shown(*dlg);
            QCOMPARE(now.button, step.expect.button);
            QCOMPARE(now.enabled, step.expect.enabled);
            QCOMPARE(now.status_line, step.expect.status_line);
            QCOMPARE(now.tip, step.expect.tip);
            QCOMPARE(dlg->m_lastStatus, step.status);
        }
        // Retries keep the attempt active and the list locked; the window never disconnected on
        // its own.
        QVERIFY(dlg->m_active);
        QVERIFY(!dlg->m_gatewayBox->isEnabled());
        QCOMPARE(tunnel.disconnect_calls, 0);

        // Disconnect by the button: idle, empty status line, the list usable again.
        dlg->m_connectButton->click();
        // A click while active disconnects: one disconnect call, timer stopped, status reset to 0.
        Shown idle = shown(*dlg);
        QCOMPARE(idle.button, qs("连接"));
        QVERIFY(idle.enabled);
        QCOMPARE(idle.status_line, QString());
        QCOMPARE(idle.tip, qs("VaraVED\n"));
        QCOMPARE(tunnel.disconnect_calls, 1);
        QVERIFY(!dlg->m_active);
        QCOMPARE(dlg->m_lastStatus, 0);
        QVERIFY(!dlg->StatusTimerRunning());
        QVERIFY(dlg->m_gatewayBox->isEnabled());
        // After the refill the list selects the saved entry whose serial is in the edit, GW1,
        // shown by its name.
        QCOMPARE(dlg->m_gatewayBox->currentText(), qs("office"));
    }

    // Rows for the two refusals that end an attempt instead of retrying.
    void refused_login_ends_the_attempt_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("-10") << -10 << qs("认证失败！帐号或密码错误！");
        QTest::newRow("-11") << -11 << qs("同一帐号不允许重复登录！");
    }

    void refused_login_ends_the_attempt() {
        QFETCH(int, status);
        QFETCH(QString, text);
        MessageRecorder messages;
        Dialogs app;
        QVERIFY(app.gateways.Add("GW1", "demo", "pw", "office"));
        auto dlg = app.main_window();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        tunnel_double::script({status});
        // Runs one poll directly, the same work the timer does each tick.
        dlg->PollStatus();
        Shown now = shown(*dlg);
        QCOMPARE(now.button, qs("连接"));
        QVERIFY(now.enabled);
        QCOMPARE(now.status_line, text);
        // The tip has the same shape as for retries: "VaraVED\n", then the text, then a newline.
        QCOMPARE(now.tip, qs("VaraVED\n") + text + "\n");
        QVERIFY(!dlg->m_active);
        QVERIFY(!dlg->StatusTimerRunning());
        // Unlike -4, -6 and -2 in connect_then_scripted_statuses, these stop the attempt: one
        // disconnect call, timer stopped, list usable again.
        QCOMPARE(tunnel_double::record().disconnect_calls, 1);
        QVERIFY(dlg->m_gatewayBox->isEnabled());
        QVERIFY(messages.texts.empty());
    }

    // The status line's tip says whether the link is encrypted, the line itself says so
    // plainly when it is not (the notification tip keeps its text), and a failure clears
    // the tip again.
    void status_line_tip_tells_whether_the_link_is_encrypted_data() {
        QTest::addColumn<int>("encrypted");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("line");
        QTest::newRow("encrypted") << 1
                                   << qs("已加密 (Noise_NX_25519_ChaChaPoly_SHA256)\n"
                                         "网关密钥指纹: 3f:a2:00:11:22:33:44:55")
                                   << qs("IP:10.8.0.10 网关:10.8.0.1");
        QTest::newRow("legacy gateway") << 0 << qs("未加密 (旧版网关)")
                                        << qs("IP:10.8.0.10 网关:10.8.0.1 — 未加密");
    }
    void status_line_tip_tells_whether_the_link_is_encrypted() {
        QFETCH(int, encrypted);
        QFETCH(QString, tip);
        QFETCH(QString, line);
        Dialogs app;
        auto dlg = app.main_window();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        // Set after OnConnect, but before the poll that reads it.
        tunnel_double::record().security.encrypted = encrypted;
        std::strcpy(tunnel_double::record().security.fingerprint, "3f:a2:00:11:22:33:44:55");
        // Status 1 is connected; this poll is what reads the security info into the tooltip and
        // the status line.
        tunnel_double::script({1});
        dlg->PollStatus();
        QCOMPARE(dlg->GetDlgItem(IDC_STATUS_LINE)->toolTip(), tip);
        QCOMPARE(shown(*dlg).status_line, line);
        // Made after the first poll, so it records only the box asked about the changed key.
        MessageRecorder messages;
        messages.answer = kIdCancel;  // the changed key is not accepted
        tunnel_double::script({kTunnelGatewayKeyChanged});
        dlg->PollStatus();
        // A failure empties the tooltip, so old encryption details do not stay next to a failure
        // text.
        QCOMPARE(dlg->GetDlgItem(IDC_STATUS_LINE)->toolTip(), QString());
        QCOMPARE(shown(*dlg).status_line, qs("网关密钥已改变，已拒绝连接！"));
    }

    // A gateway without encryption is refused (-14); only the user's yes allows its
    // unencrypted login, for that serial, and the window connects again at once.
    void a_legacy_gateway_is_allowed_only_by_the_users_answer_data() {
        // The two answers the recorder gives to the question box.
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << static_cast<int>(kIdOk);
        QTest::newRow("no") << static_cast<int>(kIdCancel);
    }
    void a_legacy_gateway_is_allowed_only_by_the_users_answer() {
        QFETCH(int, answer);
        MessageRecorder messages;
        messages.answer = answer;
        Dialogs app;
        auto dlg = app.main_window();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        tunnel_double::script({kTunnelLegacyRefused});
        dlg->PollStatus();
        // The question is the translated text of the current language, asked as an OK/Cancel box.
        QCOMPARE(messages.texts, std::vector<std::string>{tr_utf8(text::kAllowLegacyQuestion)});
        QCOMPARE(messages.kinds, std::vector<MessageKind>{MessageKind::kOkCancel});
        const auto& r = tunnel_double::record();
        // A yes records the serial as allowed to log in without encryption and connects again at
        // once: two connect calls, still active, timer running.
        if (answer == kIdOk) {
            QCOMPARE(r.legacy_serials, std::vector<std::string>{"GW1"});
            QCOMPARE(r.connect_calls, 2);
            QVERIFY(dlg->m_active);
            QVERIFY(dlg->StatusTimerRunning());
        } else {
            QVERIFY(r.legacy_serials.empty());
            QCOMPARE(r.connect_calls, 1);
            QVERIFY(!dlg->m_active);
            // A no leaves the status line with the same failure text the window uses for -14, and
            // the button back on Connect.
            QCOMPARE(shown(*dlg).status_line, qs(tunnel_failure_text(kTunnelLegacyRefused, Language::kChinese)));
            QCOMPARE(shown(*dlg).button, qs("连接"));
        }
    }

    // A gateway with another key than the pinned one (-13): the user sees both
    // fingerprints; only a yes pins the offered key for that serial and connects again,
    // a no stops as the tunnel client does.
    void a_changed_key_is_accepted_only_by_the_users_answer_data() {
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << static_cast<int>(kIdOk);
        QTest::newRow("no") << static_cast<int>(kIdCancel);
    }
    void a_changed_key_is_accepted_only_by_the_users_answer() {
        QFETCH(int, answer);
        MessageRecorder messages;
        messages.answer = answer;
        Dialogs app;
        auto dlg = app.main_window();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        auto& r = tunnel_double::record();
        r.security_result = -1;
        std::strcpy(r.security.fingerprint, "SHA256:offered");
        std::strcpy(r.security.pinned_fingerprint, "SHA256:pinned");
        // The key text the window passes on when the user accepts; the pin is recorded as the
        // serial, a space, then this text.
        std::strcpy(r.security.key_text, "8x0YAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        tunnel_double::script({kTunnelGatewayKeyChanged});
        dlg->PollStatus();
        QCOMPARE(messages.texts.size(), size_t{1});
        // The box shows both the pinned and the offered fingerprint.
        QVERIFY(messages.texts[0].find("SHA256:pinned") != std::string::npos);
        QVERIFY(messages.texts[0].find("SHA256:offered") != std::string::npos);
        // find(...) == 0 checks that the question comes first and the fingerprints follow.
        QVERIFY(messages.texts[0].find(tr_utf8(text::kAcceptChangedKeyQuestion)) == 0);
        if (answer == kIdOk) {
            // Exactly one pin, for the serial of this attempt, followed by a second connect.
            QCOMPARE(r.pinned, std::vector<std::string>{
                                   "GW1 8x0YAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
            QCOMPARE(r.connect_calls, 2);
            QVERIFY(dlg->m_active);
        } else {
            // A no pins nothing and makes no second connect; the line shows the same failure text
            // as for -13.
            QVERIFY(r.pinned.empty());
            QCOMPARE(r.connect_calls, 1);
            QVERIFY(!dlg->m_active);
            QCOMPARE(shown(*dlg).status_line, qs(tunnel_failure_text(kTunnelGatewayKeyChanged, Language::kChinese)));
            QCOMPARE(shown(*dlg).button, qs("连接"));
        }
    }

    void adapter_missing_messages() {
        MessageRecorder messages;
        Dialogs app;
        // Both init and connect fail, so a box is expected at start and again at Connect.
        tunnel_double::record().init_result = -1;
        tunnel_double::record().connect_result = -1;
        MainWindowOptions options;
        // The host and port given here must reach the tunnel's init unchanged.
        options.server = {"198.51.100.1", 8888};
        auto dlg = app.main_window(options);
        dlg->OnInitDialog();
        QCOMPARE(tunnel_double::record().init_host, std::string("198.51.100.1"));
        QCOMPARE(tunnel_double::record().init_port, uint16_t{8888});
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        // Two boxes in order: the short one from init at start, and the longer one with the driver
        // hint from Connect.
        QCOMPARE(messages.texts,
                 (std::vector<std::string>{"无法打开虚拟网卡驱动!",
                                           "无法打开虚拟网卡驱动! 请检查驱动是否正确安装!"}));
        QVERIFY(!dlg->m_active);
        QCOMPARE(dlg->m_connectButton->text(), qs("连接"));
        // The settings key exists after OnInitDialog, although no value was written into it.
        QVERIFY(::access(hive_path().c_str(), F_OK) == 0);  // the key made at start
        SettingsKey key;
        QVERIFY(key.open(SettingsRoot::kLocalMachine, "Software\\Zenotek\\VPNClient",
                         SettingsKey::Access::kRead));
        char area[16] = {};
        // read returns -1 for a value that was never stored.
        QCOMPARE(key.read("UUID", area, sizeof area), -1);  // nothing saved for a failed start

        // Without the right to configure the network the adapter is not even tried.
        tunnel_double::reset();
        tunnel_double::record().connect_result = -1;  // as the tunnel client never started
        MessageRecorder again;
        MainWindowOptions refused;
        // Without the right to configure the network, OnInitDialog skips the tunnel's init
        // entirely, as checked below.
        refused.adapter_allowed = false;
        refused.service_hint = text::kServiceMissing;
        auto other = app.main_window(refused);
        other->OnInitDialog();
        QCOMPARE(tunnel_double::record().init_calls, 0);
        // The box says how to get the right, not only that the adapter is missing.
        const std::string fix = "请以 root 身份运行，或为程序授予该权限：\nsudo setcap cap_net_admin+ep " +
                                QCoreApplication::applicationFilePath().toStdString();
        fill_fields(*other, "GW1", "demo", "pw");
        other->OnConnect();
        QCOMPARE(again.texts.size(), size_t{2});
        // Each box starts with its plain message and a blank line, then gives the setcap command
        // naming this executable, then the service hint.
        const char* firsts[] = {"无法打开虚拟网卡驱动!\n\n", "无法打开虚拟网卡驱动! 请检查驱动是否正确安装!\n\n"};
        for (size_t i = 0; i < 2; ++i) {
            // rfind(prefix, 0) == 0 is a starts-with test: the prefix must stand at position 0.
            QVERIFY2(again.texts[i].rfind(firsts[i], 0) == 0, again.texts[i].c_str());
            QVERIFY2(again.texts[i].find(fix) != std::string::npos, again.texts[i].c_str());
            // And what the service offers instead: start it, join its group.
            QVERIFY2(again.texts[i].find(tr_utf8(text::kServiceMissing)) != std::string::npos,
                     again.texts[i].c_str());
        }
    }

    // The window's tunnel calls go through the table it was given (the service's, when
    // its socket answered), not to the tunnel client linked in.
    void the_chosen_tunnel_table_is_used() {
        // Static because the tunnel table takes lambdas without captures; a captureless lambda can
        // still reach a static local. It is reset so each run counts from zero.
        static int remote_calls = 0;
        remote_calls = 0;
        MainWindowOptions options;
        // The comma operator counts the call and then returns 0, the success value.
        options.tunnel.init = [](const char*, uint16_t) { return ++remote_calls, 0; };
        options.tunnel.connect = [](const char*, const char*, const char*) {
            return ++remote_calls, 0;
        };
        options.tunnel.set_default_route = [](int32_t) { ++remote_calls; };
        // Always reports connecting, so the window stays active while polls go through this table.
        options.tunnel.status = [] { return ++remote_calls, int(kTunnelConnecting); };
        options.tunnel.shutdown = [] { ++remote_calls; };
        options.tunnel.disconnect = [] { ++remote_calls; };
        tunnel_double::reset();
        MessageRecorder messages;
        Dialogs app;
        {
            auto dlg = app.main_window(options);
            dlg->OnInitDialog();
            fill_fields(*dlg, "GW1", "demo", "pw");
            dlg->OnConnect();
            QVERIFY(dlg->m_active);
        }
        QCOMPARE(tunnel_double::record().init_calls, 0);
        // A lower bound because status polls may add calls on top of the five named ones.
        QVERIFY2(remote_calls >= 5, std::to_string(remote_calls).c_str());  // init, route, connect, disconnect, shutdown
    }

    // Another tunnel client owns the host's configuration: said at start, and again at
    // Connect, which first tries whether that client has ended meanwhile.
    void another_client_owns_the_host() {
        MessageRecorder messages;
        Dialogs app;
        // Init reports that another client holds the host, at start and at every retry.
        tunnel_double::record().init_result = kTunnelInitHostOwned;
        auto dlg = app.main_window();
        dlg->OnInitDialog();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        const std::string owned = "本机已有另一个客户端（窗口或 varaved-cli）正在使用网络配置，请先将其关闭!";
        // The same message twice: once from the failed init at start, once from the retry at
        // Connect.
        QCOMPARE(messages.texts, (std::vector<std::string>{owned, owned}));
        // Connect retries init before connecting; while it still fails, connect is never called.
        QCOMPARE(tunnel_double::record().init_calls, 2);
        QCOMPARE(tunnel_double::record().connect_calls, 0);
        QVERIFY(!dlg->m_active);

        // The next init succeeds, so Connect goes on to connect.
        tunnel_double::record().init_result = 0;  // the other client has ended
        dlg->OnConnect();
        QCOMPARE(tunnel_double::record().init_calls, 3);
        QCOMPARE(tunnel_double::record().connect_calls, 1);
        QVERIFY(dlg->m_active);
        // A successful Connect adds no box; the two from before remain.
        QCOMPARE(messages.texts.size(), size_t{2});
    }

    // Saved fields with SAVE and AUTO set: OnInitDialog connects by itself, with no click.
    void starts_connected_when_remembered_and_automatic() {
        write_settings(
            {{"UUID", "GW1"}, {"USER", "demo"}, {"PASS", "pw"}, {"SAVE", "1"}, {"AUTO", "1"}});
        MessageRecorder messages;
        Dialogs app;
        auto dlg = app.main_window();
        dlg->OnInitDialog();
        QCOMPARE(tunnel_double::record().connect_calls, 1);
        QVERIFY(dlg->m_active);
        QVERIFY(messages.texts.empty());

        // With the stored password emptied, auto-connect goes through the same validation as a
        // click and shows the password message instead.
        write_settings({{"PASS", ""}});
        // Counts reset so the zero connect calls below belong to the second window.
        tunnel_double::reset();
        auto second = app.main_window();
        second->OnInitDialog();
        QCOMPARE(messages.texts, std::vector<std::string>{"请输入客户端密码!"});
        QCOMPARE(tunnel_double::record().connect_calls, 0);
    }

    // Hidden only into a notification area: without one (a stock GNOME session, and
    // the offscreen platform) a hidden window could never be reached again.
    void hides_when_connected_at_system_start_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("notification area") << true;
        QTest::newRow("none") << false;
    }
    void hides_when_connected_at_system_start() {
        QFETCH(bool, tray);
        MessageRecorder messages;
        Dialogs app;
        // The tray flag decides whether the window may hide.
        auto dlg = app.main_window(with_tray(tray));
        dlg->show();
        fill_fields(*dlg, "GW1", "demo", "pw");
        // Auto-connect and autostart both checked mark the system-start case, in which a
        // successful connection hides the window.
        dlg->CheckDlgButton(IDC_AUTO_CONNECT, true);
        dlg->CheckDlgButton(IDC_AUTO_START, true);
        dlg->OnConnect();
        tunnel_double::script({1});
        // Status 1 is the poll at which the window hides if a notification area exists; without
        // one it stays visible.
        dlg->PollStatus();
        QCOMPARE(dlg->isVisible(), !tray);
        QCOMPARE(dlg->m_connectButton->text(), qs("断开连接"));
    }

    // Reuses the same two rows: with and without a notification area.
    void minimise_hides_and_double_click_restores_data() {
        hides_when_connected_at_system_start_data();
    }
    void minimise_hides_and_double_click_restores() {
        QFETCH(bool, tray);
        Dialogs app;
        auto dlg = app.main_window(with_tray(tray));
        dlg->show();
        dlg->showMinimized();
        // Delivers the posted state-change event, so the hide on minimise happens before the
        // check.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(dlg->isVisible(), !tray);  // without a tray: minimised in the task bar
        // A single click changes nothing; only a double-click shows the window again, normal and
        // not minimised.
        emit dlg->m_trayIcon.activated(QSystemTrayIcon::Trigger);
        QCOMPARE(dlg->isVisible(), !tray);
        emit dlg->m_trayIcon.activated(QSystemTrayIcon::DoubleClick);
        // The double-click also shows the window when there is no tray, taking it out of its
        // minimised state.
        QVERIFY(dlg->isVisible());
        QVERIFY(!dlg->isMinimized());
    }

    void tray_menu_shows_connects_and_quits() {
        MessageRecorder messages;
        Dialogs app;
        auto dlg = app.main_window(with_tray(true));
        dlg->OnInitDialog();
        QMenu* menu = dlg->m_trayIcon.contextMenu();
        QVERIFY(menu != nullptr);
        QStringList texts;
        QList<QAction*> entries;
        // Separators are skipped, so entries holds show (0), connect (1) and quit (2).
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            texts << action->text();
            entries << action;
        }
        QCOMPARE(texts, (QStringList{qs("显示窗口"), qs("连接"), qs("退出")}));

        dlg->hide();
        // Show Window brings back a hidden window.
        entries[0]->trigger();
        QVERIFY(dlg->isVisible());

        fill_fields(*dlg, "GW1", "demo", "pw");
        entries[1]->trigger();
        QCOMPARE(tunnel_double::record().connect_calls, 1);
        // The entry copies the button's text and enabled state only when the menu is about to
        // open.
        emit menu->aboutToShow();  // the entry follows the button
        QCOMPARE(entries[1]->text(), qs("正在连接"));
        // Disabled during the first attempt, like the button.
        QVERIFY(!entries[1]->isEnabled());
        tunnel_double::script({1});
        dlg->PollStatus();
        emit menu->aboutToShow();
        QCOMPARE(entries[1]->text(), qs("断开连接"));
        // Triggered while connected, the entry disconnects, as the button would.
        entries[1]->trigger();
        QVERIFY(!dlg->m_active);

        QSignalSpy finished(dlg.get(), &QDialog::finished);
        messages.answer = kIdCancel;
        // Cancel to the quit question leaves the dialog open, so finished is not emitted.
        entries[2]->trigger();
        QCOMPARE(finished.count(), 0);
        messages.answer = kIdOk;
        entries[2]->trigger();
        QCOMPARE(finished.count(), 1);
        // The quit question is asked at each Quit, with no memory of the previous answer.
        QCOMPARE(messages.texts,
                 (std::vector<std::string>{"是否退出客户端程序？", "是否退出客户端程序？"}));
    }

    void quit_question() {
        MessageRecorder messages;
        Dialogs app;
        auto dlg = app.main_window();
        dlg->OnInitDialog();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        dlg->show();
        QSignalSpy finished(dlg.get(), &QDialog::finished);
        messages.answer = kIdCancel;
        // Escape goes through the same quit question as closing the window.
        QTest::keyClick(dlg.get(), Qt::Key_Escape);
        QCOMPARE(messages.texts, std::vector<std::string>{"是否退出客户端程序？"});
        QCOMPARE(messages.kinds, std::vector<MessageKind>{MessageKind::kOkCancel});
        QCOMPARE(finished.count(), 0);
        // Cancel keeps the connection; nothing was disconnected.
        QVERIFY(dlg->m_active);  // Cancel keeps the client and its connection running
        messages.answer = kIdOk;
        dlg->close();
        QCOMPARE(finished.count(), 1);
        // The dialog finishes with kIdCancel as its result code.
        QCOMPARE(finished.at(0).at(0).toInt(), static_cast<int>(kIdCancel));
        QCOMPARE(tunnel_double::record().shutdown_calls, 0);  // not before destruction
        dlg.reset();
        // Destruction disconnects once because the connection was active, then shuts the tunnel
        // down once.
        QCOMPARE(tunnel_double::record().disconnect_calls, 1);
        QCOMPARE(tunnel_double::record().shutdown_calls, 1);
    }

    void destruction_shuts_down_once() {
        Dialogs app;
        auto dlg = app.main_window();
        dlg->OnInitDialog();
        // Destroying the window and then the object still shuts down only once, not once for each.
        dlg->DestroyWindow();
        dlg.reset();
        // No connection was active, so destruction skips disconnect and only shuts down.
        QCOMPARE(tunnel_double::record().disconnect_calls, 0);  // nothing was wanted
        QCOMPARE(tunnel_double::record().shutdown_calls, 1);
    }

    void gateway_list_fill_and_select() {
        Dialogs app;
        QVERIFY(app.gateways.Add("GW1", "alice", "pw1", "家"));
        QVERIFY(app.gateways.Add("GW2", "bob", "pw2", "office"));
        QVERIFY(app.gateways.Add("GW3", "carol", "pw3", "lab"));
        // Delete takes serial and account; the third gateway goes, leaving two entries.
        app.gateways.Delete("GW3", "carol");
        auto dlg = app.main_window();
        dlg->FillGatewayList();
        QComboBox* list = dlg->m_gatewayBox;
        QCOMPARE(list->count(), 2);
        // Items show the gateway names in the order they were added.
        QCOMPARE(list->itemText(0), qs("家"));
        QCOMPARE(list->currentIndex(), -1);  // no serial typed: nothing chosen
        QVERIFY(list->isEnabled());

        // With a serial typed in, a refill selects the entry whose serial matches.
        dlg->SetDlgItemText(IDC_SERIAL, "GW2");
        dlg->FillGatewayList();
        QCOMPARE(list->currentText(), qs("office"));

        list->setCurrentIndex(0);
        // setCurrentIndex does not emit activated, so the signal is sent by hand to run the
        // window's handler, which copies that entry's serial, account and password into the edits.
        emit list->activated(0);
        QCOMPARE(dlg->GetDlgItemText(IDC_SERIAL), qs("GW1"));
        QCOMPARE(dlg->GetDlgItemText(IDC_ACCOUNT), qs("alice"));
        QCOMPARE(dlg->GetDlgItemText(IDC_PASSWORD), qs("pw1"));

        // With no saved gateways the list is empty and disabled.
        Dialogs empty;
        auto none = empty.main_window();
        none->FillGatewayList();
        QCOMPARE(none->m_gatewayBox->count(), 0);
        QVERIFY(!none->m_gatewayBox->isEnabled());
    }

    void manager_during_a_connection_refills_the_list() {
        MessageRecorder messages;
        Dialogs app;
        auto dlg = app.main_window();
        fill_fields(*dlg, "GW1", "demo", "pw");
        dlg->OnConnect();
        QVERIFY(!dlg->m_gatewayBox->isEnabled());
        // Added while the connection holds the list locked; the list picks it up only when
        // refilled.
        app.gateways.Add("GW5", "eve", "pw5", "new");
        // Closes the manager once its modal loop runs, so the click below returns. Using the
        // manager as context drops the call if the manager is gone.
        QTimer::singleShot(0, &app.manager, [&app] { app.manager.done(kIdCancel); });
        qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_MANAGE_GATEWAYS))->click();
        // After the manager closes, the list is refilled and usable even during the connection,
        // and the connection is left alone: still active, one connect.
        QCOMPARE(dlg->m_gatewayBox->count(), 1);
        QVERIFY(dlg->m_gatewayBox->isEnabled());
        QVERIFY(dlg->m_active);
        QCOMPARE(tunnel_double::record().connect_calls, 1);
    }

    void settings_round_trip_through_the_window() {
        MessageRecorder messages;
        Dialogs app;
        {
            auto dlg = app.main_window();
            dlg->OnInitDialog();
            fill_fields(*dlg, "GW1", "demo", "secret");
            dlg->CheckDlgButton(IDC_DEFAULT_ROUTE, true);
            // A click on the remember box saves all fields, the default-route box included, in
            // addition to its own state.
            box(*dlg, IDC_REMEMBER_PASSWORD)->click();  // a click saves
        }
        {
            auto dlg = app.main_window();
            dlg->OnInitDialog();
            QCOMPARE(dlg->GetDlgItemText(IDC_SERIAL), qs("GW1"));
            QCOMPARE(dlg->GetDlgItemText(IDC_ACCOUNT), qs("demo"));
            QCOMPARE(dlg->GetDlgItemText(IDC_PASSWORD), qs("secret"));
            QVERIFY(dlg->IsDlgButtonChecked(IDC_REMEMBER_PASSWORD));
            QVERIFY(dlg->IsDlgButtonChecked(IDC_DEFAULT_ROUTE));
            QVERIFY(!dlg->IsDlgButtonChecked(IDC_AUTO_CONNECT));
            // Clearing "记住密码" stores an empty password.
            box(*dlg, IDC_REMEMBER_PASSWORD)->click();
        }
        // A third window reads the serial back but an empty password, and the box unchecked.
        auto dlg = app.main_window();
        dlg->OnInitDialog();
        QCOMPARE(dlg->GetDlgItemText(IDC_SERIAL), qs("GW1"));
        QCOMPARE(dlg->GetDlgItemText(IDC_PASSWORD), QString());
        QVERIFY(!dlg->IsDlgButtonChecked(IDC_REMEMBER_PASSWORD));
        QVERIFY(messages.texts.empty());
    }

    void autostart_box_writes_and_removes_the_entry() {
        Dialogs app;
        {
            auto dlg = app.main_window();
            // Only the settings are loaded; without OnInitDialog the tunnel is not initialised.
            dlg->LoadSettings();
            QVERIFY(!dlg->IsDlgButtonChecked(IDC_AUTO_START));
            // Checking the box writes the autostart entry file.
            box(*dlg, IDC_AUTO_START)->click();
            QVERIFY(::access(autostart_file().c_str(), F_OK) == 0);
        }
        auto dlg = app.main_window();
        dlg->LoadSettings();
        QVERIFY(dlg->IsDlgButtonChecked(IDC_AUTO_START));
        box(*dlg, IDC_AUTO_START)->click();
        // Unchecking deletes the file, and autostart_is_set agrees.
        QVERIFY(::access(autostart_file().c_str(), F_OK) != 0);
        QVERIFY(!autostart_is_set());
    }
};

// Creates the application object and runs the private slots in the order they are declared, each
// with init before it.
QTEST_MAIN(MainDlgTest)
#include "app_main_dlg_test.moc"
