// Takes the pictures of the window layer shown in the README, in Chinese and in English:
// the main window idle and connected, the gateway manager and the add-gateway dialog. Runs on a real X server
// (screenshots.sh starts Xvfb), with the tunnel stand-in in place of a real tunnel.
//   app_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <string>

#include "app/main_dlg.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "settings/gateway_list.h"
#include "app/translation.h"
#include "app/uid_add.h"
#include "app/uid_mng.h"
#include "tunnel_double.h"

using namespace varaved;

namespace {

QString output;
bool ok = true;

// The window with its frame when a window manager draws one.
void take(QWidget& window, const char* name) {
    window.show();
    window.raise();
    window.activateWindow();
    if (!QTest::qWaitForWindowExposed(&window)) ok = false;
    QTest::qWait(400);  // let the window manager draw the frame
    QRect frame = window.frameGeometry();
    QPixmap picture =
        window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    QString path = QDir(output).filePath(QString::fromUtf8(name));
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "app_screenshots: could not save %s\n", qPrintable(path));
        ok = false;
        return;
    }
    std::printf("%s %dx%d\n", qPrintable(path), picture.width(), picture.height());
}

// Every picture in one language; the names end in "-en" or "-zh".
void take_all(Language language, const char* suffix) {
    if (!use_language(language)) ok = false;
    auto named = [suffix](const char* name) { return std::string(name) + suffix + ".png"; };
    tunnel_double::reset();
    QByteArray digest = QByteArray::fromHex("3fa219887c01d245") + QByteArray(24, 'x');
    QByteArray fingerprint = "SHA256:" + digest.toBase64(QByteArray::OmitTrailingEquals);
    std::snprintf(tunnel_double::record().security.fingerprint,
                  sizeof tunnel_double::record().security.fingerprint, "%s",
                  fingerprint.constData());

    GatewayList gateways;
    gateways.Add("GW1001", "zhangsan", "secret", "公司网关");
    gateways.Add("GW2002", "lisi", "secret", "家里");
    gateways.Add("LAB7", "test", "secret", "实验室");
    CUidAdd add(gateways);
    CUidMng manager(gateways, add);
    CMainDlg main_window(gateways, manager, MainWindowOptions{});
    main_window.OnInitDialog();
    main_window.SetDlgItemText(IDC_SERIAL, QStringLiteral("GW1001"));
    main_window.SetDlgItemText(IDC_ACCOUNT, QStringLiteral("zhangsan"));
    main_window.SetDlgItemText(IDC_PASSWORD, QStringLiteral("secret"));
    main_window.CheckDlgButton(IDC_REMEMBER_PASSWORD, true);
    main_window.FillGatewayList();
    main_window.move(40, 40);
    take(main_window, named("main-window-idle").c_str());

    main_window.OnConnect();
    tunnel_double::record().running_serial = "GW1001";
    tunnel_double::script({kTunnelConnected});
    main_window.PollStatus();
    take(main_window, named("main-window-connected").c_str());
    main_window.hide();

    manager.OnInitDialog();
    manager.SetCheck(1, true);
    manager.m_list->setCurrentItem(manager.m_list->topLevelItem(0));
    manager.move(40, 40);
    take(manager, named("gateway-manager").c_str());
    manager.hide();

    add.SetDlgItemText(IDC_ADD_NAME, QString::fromUtf8("分部网关"));
    add.SetDlgItemText(IDC_ADD_SERIAL, QStringLiteral("GW3003"));
    add.SetDlgItemText(IDC_ADD_ACCOUNT, QStringLiteral("wangwu"));
    add.SetDlgItemText(IDC_ADD_PASSWORD, QStringLiteral("pass123"));
    add.move(40, 40);
    take(add, named("gateway-add").c_str());
    add.hide();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_screenshots OUTPUT_FOLDER\n");
        return 3;
    }
    output = QString::fromLocal8Bit(argv[1]);
    // Pictures only: nothing is stored, and no message box waits for a click.
    QTemporaryDir scratch;
    qputenv("VARAVED_SETTINGS_DIR", scratch.filePath(QStringLiteral("settings")).toUtf8());
    qputenv("XDG_CONFIG_HOME", scratch.filePath(QStringLiteral("config")).toUtf8());
    SetMessageBoxHook([](QWidget*, const char*, MessageKind) { return static_cast<int>(kIdOk); });
    take_all(Language::kChinese, "-zh");
    take_all(Language::kEnglish, "-en");
    return ok ? 0 : 1;
}
