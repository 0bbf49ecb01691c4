#include "app/main_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/dialog_template.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "settings/autostart.h"
#include "settings/gateway_list.h"
#include "settings/stored_settings.h"
#include "settings/text_cut.h"
#include "app/texts.h"
#include "app/translation.h"
#include "app/trace.h"
#include "app/uid_mng.h"
#include "tunnel/status_text.h"

namespace varaved {
namespace {

// A text formatted into an area of `N` bytes, cut on a character boundary.
template <size_t N>
struct CutText {
    char text[N] = {};
};

template <size_t N>
__attribute__((format(printf, 1, 2))) CutText<N> format_cut(const char* format, ...) {
    char wide[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(wide, sizeof wide, format, arguments);
    va_end(arguments);
    CutText<N> out;
    copy_text_cut(out.text, N, wide);
    return out;
}

// The address texts of a ConnectionInfo, terminated even if the tunnel filled a field
// to its last byte.
struct AddressText {
    char text[sizeof(ConnectionInfo::client_address) + 1] = {};
    explicit AddressText(const char (&field)[sizeof(ConnectionInfo::client_address)]) {
        std::memcpy(text, field, sizeof field);
    }
};


// The refusals the tunnel client gives up on instead of trying again.
bool tunnel_gave_up(int32_t status) {
    return status == kTunnelLoginRefused || status == kTunnelAlreadyLoggedIn ||
           status == kTunnelLegacyRefused || status == kTunnelGatewayKeyChanged;
}

}  // namespace

CMainDlg::CMainDlg(GatewayList& gateways, CUidMng& manager, const MainWindowOptions& options,
                   QWidget* parent)
    : QDialog(parent),
      m_icon(QStringLiteral(":/varaved/varaved.svg")),
      m_gateways(gateways),
      m_manager(manager),
      m_options(options) {
    CreateControls();
    CreateTrayMenu();
    m_timer.setInterval(kStatusTimerMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(kStatusTimerId); });
    m_watchRetry.setSingleShot(true);
    connect(&m_watchRetry, &QTimer::timeout, this, &CMainDlg::WatchTunnel);
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &CMainDlg::OnTrayNotify);
}

CMainDlg::~CMainDlg() {
    DestroyWindow();
}

// Dialog template 102: "MS Shell Dlg" 9 points, 161 x 149 units, caption, system menu
// and minimise box, shown in the task bar.
void CMainDlg::CreateControls() {
    setWindowTitle(tr_text(text::kMainCaption));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFont(dialog_font(9));
    DialogUnits units(font());
    setFixedSize(units.x(161), units.y(162));

    auto label = [&](const char* caption, int x, int y, int width, int height) {
        place_control(this, units, 0, new QLabel(tr_text(caption)), x, y, width, height);
    };
    auto edit = [&](int id, int x, int y, int width, int height) {
        return place_control(this, units, id, new QLineEdit, x, y, width, height);
    };
    // 43 units hold the Chinese captions; a longer one (English) may take the room up to
    // the next column (at 86) or the dialog's edge.
    auto check_box = [&](int id, const char* caption, int x, int y) {
        QCheckBox* box = place_control(this, units, id, new QCheckBox(tr_text(caption)), x, y,
                                       43, 10);
        int room = units.x((x < 86 ? 86 : 161) - x - 2);
        int wanted = std::min(box->sizeHint().width(), room);
        if (wanted > box->width()) box->resize(wanted, box->height());
        return box;
    };

    label(text::kChooseGateway, 20, 9, 35, 8);
    // The template's 95 units include the dropped list; closed, the box is as tall as
    // the button beside it, and the list shows as many names as the rest holds.
    m_gatewayBox = place_control(this, units, IDC_GATEWAY_BOX, new QComboBox, 56, 8, 81, 12);
    m_gatewayBox->setMaxVisibleItems(std::max(1, units.y(95 - 12) / std::max(1, units.y(8))));
    auto* manage = place_control(this, units, IDC_MANAGE_GATEWAYS,
                                 new QPushButton(tr_text(text::kManageButton)), 140, 8, 16, 12);
    manage->setAutoDefault(false);
    label(text::kSerialLabel, 13, 27, 42, 8);
    edit(IDC_SERIAL, 56, 26, 80, 12);
    label(text::kAccountLabel, 13, 47, 42, 8);
    edit(IDC_ACCOUNT, 56, 45, 80, 12);
    label(text::kPasswordLabel, 13, 67, 42, 8);
    edit(IDC_PASSWORD, 56, 65, 80, 12)->setEchoMode(QLineEdit::Password);
    QCheckBox* remember = check_box(IDC_REMEMBER_PASSWORD, text::kRememberPassword, 31, 86);
    QCheckBox* auto_connect = check_box(IDC_AUTO_CONNECT, text::kAutoConnect, 86, 86);
    QCheckBox* auto_start = check_box(IDC_AUTO_START, text::kAutoStart, 31, 104);
    QCheckBox* default_route = check_box(IDC_DEFAULT_ROUTE, text::kDefaultRoute, 86, 104);
    m_connectButton = place_control(this, units, IDC_CONNECT,
                                    new QPushButton(tr_text(text::kConnect)), 55, 118, 50, 14);
    m_connectButton->setDefault(true);
    for (int id : {IDC_STATUS_LINE, IDC_LINK_LINE}) {
        QLineEdit* line = edit(id, 0, id == IDC_STATUS_LINE ? 137 : 149, 161, 12);
        line->setReadOnly(true);
        line->setAlignment(Qt::AlignCenter);
    }

    // Only the user's clicks count: the boxes set by LoadSettings store nothing.
    connect(m_connectButton, &QPushButton::clicked, this, &CMainDlg::OnConnect);
    for (QCheckBox* box : {remember, auto_connect, default_route}) {
        connect(box, &QCheckBox::clicked, this, &CMainDlg::SaveSettings);
    }
    connect(auto_start, &QCheckBox::clicked, this, &CMainDlg::OnAutoStartClicked);
    connect(manage, &QPushButton::clicked, this, &CMainDlg::OnManageGateways);
    connect(m_gatewayBox, &QComboBox::activated, this, &CMainDlg::OnGatewaySelected);
}

// The notification icon's menu. The connect entry is the connect button again: the
// same text, the same state, the same handler.
void CMainDlg::CreateTrayMenu() {
    connect(m_trayMenu.addAction(tr_text(text::kTrayShowWindow)), &QAction::triggered, this,
            &CMainDlg::BringToFront);
    m_trayConnect = m_trayMenu.addAction(tr_text(text::kConnect));
    connect(m_trayConnect, &QAction::triggered, this, &CMainDlg::OnConnect);
    m_trayMenu.addSeparator();
    connect(m_trayMenu.addAction(tr_text(text::kTrayQuit)), &QAction::triggered, this,
            &CMainDlg::OnCancel);
    connect(&m_trayMenu, &QMenu::aboutToShow, this, &CMainDlg::UpdateTrayMenu);
    m_trayIcon.setContextMenu(&m_trayMenu);
}

void CMainDlg::UpdateTrayMenu() {
    m_trayConnect->setText(m_connectButton->text());
    m_trayConnect->setEnabled(m_connectButton->isEnabled());
}

int CMainDlg::DoModal() {
    OnInitDialog();
    if (!m_ended) {
        show();
        QEventLoop loop;
        connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
        if (!m_ended) loop.exec(QEventLoop::DialogExec);
    }
    return result();
}

bool CMainDlg::OnInitDialog() {
    m_created = true;
    setWindowIcon(m_icon);
    LoadSettings();
    AddTrayIcon();
    FillGatewayList();
    m_initResult = StartTunnelClient();
    if (m_initResult == -1) ShowMessage(this, AdapterMessage(text::kAdapterMissing).c_str());
    if (m_initResult == kTunnelInitHostOwned) ShowMessage(this, tr_utf8(text::kHostOwnedElsewhere));
    if (m_initResult == 0) {
        // The service may run a connection already: the window shows it, not "Connect".
        TunnelSnapshot now;
        if (m_options.tunnel.snapshot(&now) == 0) ShowTunnel(now);
        WatchTunnel();
    }
    if (!m_active && IsDlgButtonChecked(IDC_REMEMBER_PASSWORD) &&
        IsDlgButtonChecked(IDC_AUTO_CONNECT)) {
        OnConnect();
    }
    return true;
}

int CMainDlg::StartTunnelClient() {
    // Without the right to configure the network the adapter cannot open: the same
    // answer as a missing driver, without trying.
    if (!m_options.adapter_allowed) return -1;
    return m_options.tunnel.init(m_options.server.host.c_str(), m_options.server.port);
}

std::string CMainDlg::AdapterMessage(const char* text) const {
    std::string message = tr_utf8(text);
    if (m_options.adapter_allowed) return message;
    // The cause is this process's missing right, not the driver: say how to grant it.
    QByteArray program = QCoreApplication::applicationFilePath().toUtf8();
    char hint[1024];
    std::snprintf(hint, sizeof hint, tr_utf8(text::kNoNetworkRightFormat), program.constData());
    message += "\n\n";
    message += hint;
    if (!m_options.service_hint.empty()) {
        message += "\n\n" + tr_text(m_options.service_hint.c_str()).toStdString();
    }
    return message;
}

void CMainDlg::AddTrayIcon() {
    m_trayIcon.setIcon(m_icon);
    SetTip(tr_utf8(text::kTipIdle));
    m_trayIcon.show();
}

void CMainDlg::SetTip(const char* text) {
    copy_text_cut(m_tipText, sizeof m_tipText, text);
    m_trayIcon.setToolTip(ui_text(m_tipText));
}

void CMainDlg::SetStatusLine(const char* text) {
    SetDlgItemText(IDC_STATUS_LINE, ui_text(text));
    app_trace("status line", text);
}

void CMainDlg::OnConnect() {
    if (m_active) {
        StopConnect(nullptr);
        m_gatewayBox->setEnabled(true);
        FillGatewayList();
        return;
    }
    if (ValidateFields()) StartConnect();
}

bool CMainDlg::ValidateFields() {
    m_serial = GetDlgItemText(IDC_SERIAL).toStdString();
    if (m_serial.empty()) {
        ShowMessage(this, tr_utf8(text::kEnterSerial));
        return false;
    }
    m_account = GetDlgItemText(IDC_ACCOUNT).toStdString();
    if (m_account.empty()) {
        ShowMessage(this, tr_utf8(text::kEnterAccount));
        return false;
    }
    m_password = GetDlgItemText(IDC_PASSWORD).toStdString();
    if (m_password.empty()) {
        ShowMessage(this, tr_utf8(text::kEnterPassword));
        return false;
    }
    return true;
}

void CMainDlg::StartConnect() {
    // The client that owned the host at start may have ended since.
    if (m_initResult == kTunnelInitHostOwned) m_initResult = StartTunnelClient();
    if (m_initResult == kTunnelInitHostOwned) {
        ShowMessage(this, tr_utf8(text::kHostOwnedElsewhere));
        return;
    }
    m_options.tunnel.set_default_route(IsDlgButtonChecked(IDC_DEFAULT_ROUTE) ? 1 : 0);
    if (m_options.tunnel.connect(m_serial.c_str(), m_account.c_str(), m_password.c_str()) == -1) {
        ShowMessage(this, AdapterMessage(text::kAdapterMissingAtConnect).c_str());
        return;
    }
    SaveSettings();
    m_active = true;
    m_takenOver = false;
    m_connectButton->setText(tr_text(text::kConnecting));
    m_connectButton->setEnabled(false);
    m_gatewayBox->setEnabled(false);
    m_timer.start();
}

void CMainDlg::StopConnect(const char* message) {
    m_connectButton->setEnabled(false);
    m_options.tunnel.disconnect();
    ShowStopped(message);
}

void CMainDlg::ShowStopped(const char* message) {
    m_timer.stop();
    m_active = false;
    m_takenOver = false;
    SetDlgItemText(IDC_LINK_LINE, QString());
    GetDlgItem(IDC_LINK_LINE)->setToolTip(QString());
    m_lastStatus = 0;
    if (message != nullptr) {
        SetTip(format_cut<kTipSize>(tr_utf8(text::kTipMessageFormat), message).text);
        SetStatusLine(message);
    } else {
        SetTip(tr_utf8(text::kTipIdle));
        SetStatusLine("");
    }
    m_connectButton->setText(tr_text(text::kConnect));
    m_connectButton->setEnabled(true);
}

void CMainDlg::OnTimer(int id) {
    if (id == kStatusTimerId) PollStatus();
}

void CMainDlg::PollStatus() {
    int32_t status = m_options.tunnel.status();
    if (status == m_lastStatus) return;
    if (status == kTunnelNoGateway || status == kTunnelNotInitialised) {
        // Ended without the window (varaved-cli down, the service stopped).
        ShowStopped(nullptr);
        m_gatewayBox->setEnabled(true);
        FillGatewayList();
        return;
    }
    ConnectionInfo info;
    if (status > 0 && m_options.tunnel.info(&info) == 0) {
        ShowConnected(info);
    } else if (status == kTunnelConnecting) {
        // A new attempt after a failure: only the tip tells; the status line keeps the
        // failure and the button stays "Stop retrying".
        m_lastStatus = 0;
        SetTip(format_cut<kTipSize>(tr_utf8(text::kTipMessageFormat),
                                    tunnel_connecting_text(ui_language()))
                   .text);
    } else {
        ShowFailure(status);
    }
}

void CMainDlg::ShowFailure(int32_t status) {
    m_lastStatus = status;
    GetDlgItem(IDC_STATUS_LINE)->setToolTip(QString());
    SetDlgItemText(IDC_LINK_LINE, QString());
    GetDlgItem(IDC_LINK_LINE)->setToolTip(QString());
    const char* failure = tunnel_failure_text(status, ui_language());
    SetTip(format_cut<kTipSize>(tr_utf8(text::kTipMessageFormat), failure).text);
    if (status == kTunnelLegacyRefused && AllowLegacyGateway()) return;
    if (status == kTunnelGatewayKeyChanged && AcceptChangedKey()) return;
    if (tunnel_gave_up(status)) {
        // The tunnel client gives up on these; so does the window.
        StopConnect(failure);
        m_gatewayBox->setEnabled(true);
        FillGatewayList();
        return;
    }
    SetStatusLine(failure);
    m_connectButton->setText(tr_text(text::kCancelReconnect));
    m_connectButton->setEnabled(true);
}

// The user's deliberate choice for a gateway without encryption: on yes the choice is
// recorded for its serial and the connection starts again, with the legacy login.
bool CMainDlg::AllowLegacyGateway() {
    if (ShowMessage(this, tr_utf8(text::kAllowLegacyQuestion), MessageKind::kOkCancel) != kIdOk) {
        return false;
    }
    if (m_options.tunnel.allow_legacy(m_serial.c_str()) != 0) return false;
    m_options.tunnel.disconnect();
    m_active = false;
    m_lastStatus = 0;
    StartConnect();
    return m_active;
}

// A gateway whose key is not the pinned one: the user sees both fingerprints and may
// accept the new key (after checking it with the operator); on yes it is pinned for the
// serial and the connection starts again.
bool CMainDlg::AcceptChangedKey() {
    TunnelSecurityInfo offered{};
    m_options.tunnel.security(&offered);
    if (offered.key_text[0] == '\0') return false;
    std::string question = std::string(tr_utf8(text::kAcceptChangedKeyQuestion)) + "\n\n" +
                           tr_utf8(text::kPinnedFingerprintLabel) + offered.pinned_fingerprint +
                           "\n" +
                           tr_utf8(text::kOfferedFingerprintLabel) + offered.fingerprint;
    if (ShowMessage(this, question.c_str(), MessageKind::kOkCancel) != kIdOk) return false;
    if (m_options.tunnel.pin_key(m_serial.c_str(), offered.key_text) != 0) return false;
    m_options.tunnel.disconnect();
    m_active = false;
    m_lastStatus = 0;
    StartConnect();
    return m_active;
}

void CMainDlg::ShowConnected(const ConnectionInfo& info) {
    AddressText client(info.client_address);
    AddressText gateway(info.gateway_address);
    AddressText mask(info.gateway_mask);
    m_lastStatus = kTunnelConnected;
    SetTip(
        format_cut<kTipSize>(tr_utf8(text::kTipConnectedFormat), client.text, gateway.text,
                             mask.text)
            .text);
    // Started with the system and connected on its own: stay out of the way, in the
    // notification area, when there is one.
    if (IsDlgButtonChecked(IDC_AUTO_CONNECT) && IsDlgButtonChecked(IDC_AUTO_START) &&
        TrayAvailable()) {
        hide();
    }
    m_connectButton->setText(tr_text(text::kDisconnect));
    m_connectButton->setEnabled(true);
    std::string line =
        format_cut<256>(tunnel_connected_format(ui_language()), client.text, gateway.text).text;
    TunnelSecurityInfo security{};
    if (m_options.tunnel.security(&security) == 0 && security.encrypted == 0) {
        line += tr_utf8(text::kNotEncryptedSuffix);
    }
    SetStatusLine(line.c_str());
    ShowLinkSecurity();
    TunnelSnapshot now;
    if (m_options.tunnel.snapshot(&now) == 0) ShowLinkLine(now);
}

// "direct · encrypted · 3f:a2:19:88:7c:01:d2:45": the short fingerprint is the one
// varaved-gateway --show-key prints, the first 8 bytes of the key's SHA-256.
void CMainDlg::ShowLinkLine(const TunnelSnapshot& now) {
    if (now.status != kTunnelConnected) return;
    QByteArray path =
        tr_utf8(now.path_kind == kPathRelayed ? text::kPathRelayed : text::kPathDirect);
    QByteArray line;
    if (now.encrypted != 0) {
        QByteArray digest = QByteArray::fromBase64(QByteArray(now.fingerprint).mid(7));
        QByteArray fingerprint = digest.left(8).toHex(':');
        line = format_cut<256>(tr_utf8(text::kLinkEncryptedLineFormat), path.constData(),
                               fingerprint.constData())
                   .text;
    } else {
        line = format_cut<256>(tr_utf8(text::kLinkNotEncryptedLineFormat), path.constData()).text;
    }
    if (GetDlgItemText(IDC_LINK_LINE) != QString::fromUtf8(line)) {
        SetDlgItemText(IDC_LINK_LINE, QString::fromUtf8(line));
        app_trace("link line", line.constData());
    }
    QDateTime since = QDateTime::currentDateTime().addSecs(-now.uptime_seconds);
    QByteArray when = QLocale().toString(since, QLocale::ShortFormat).toUtf8();
    GetDlgItem(IDC_LINK_LINE)->setToolTip(QString::fromUtf8(
        format_cut<256>(tr_utf8(text::kLinkSinceFormat), now.serial, when.constData()).text));
}

void CMainDlg::ShowTunnel(const TunnelSnapshot& now) {
    bool wanted = now.status != kTunnelNoGateway && now.status != kTunnelNotInitialised;
    if (!m_active) {
        // A connection the tunnel gave up on is not taken over: nothing runs.
        if (!wanted || tunnel_gave_up(now.status) || now.serial[0] == '\0') return;
        TakeOver(now);
    } else if (wanted && m_serial != now.serial) {
        // varaved-cli up to another gateway while the window showed one.
        m_serial = now.serial;
        SetDlgItemText(IDC_SERIAL, ui_text(now.serial));
        m_lastStatus = kTunnelNotInitialised - 1;  // shown anew
    }
    // A connection shown already may have changed its path; one shown just now by
    // PollStatus has its line.
    bool shown_connected = m_lastStatus == kTunnelConnected;
    PollStatus();
    if (shown_connected && m_active) ShowLinkLine(now);
}

void CMainDlg::TakeOver(const TunnelSnapshot& now) {
    m_serial = now.serial;
    SetDlgItemText(IDC_SERIAL, ui_text(now.serial));
    m_active = true;
    m_takenOver = true;
    m_lastStatus = kTunnelNotInitialised - 1;  // shown anew
    m_connectButton->setText(tr_text(text::kConnecting));
    m_connectButton->setEnabled(false);
    m_gatewayBox->setEnabled(false);
    m_timer.start();
    app_trace("window", "took over a connection started elsewhere");
}

// The service reports every change of its tunnel on a connection of its own; the
// window reads the reports as they arrive. Without the service there is nothing to
// follow; when the report connection ends (the service restarts), it is opened again.
void CMainDlg::WatchTunnel() {
    m_watch.reset();
    int descriptor = m_options.tunnel.watch_open();
    if (descriptor < 0) {
        if (m_options.tunnel.watch_open != tunnel_watch_none) m_watchRetry.start(kWatchRetryMs);
        return;
    }
    m_watch = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    connect(m_watch.get(), &QSocketNotifier::activated, this, &CMainDlg::OnTunnelChanged);
}

void CMainDlg::OnTunnelChanged() {
    TunnelSnapshot latest;
    bool reported = false;
    int read = 0;
    while ((read = m_options.tunnel.watch_read(&latest)) == 1) reported = true;
    if (reported) ShowTunnel(latest);
    if (read < 0) {
        m_watch.reset();
        m_watchRetry.start(kWatchRetryMs);
    }
}

// The status line's tip says whether the link is encrypted, with the gateway key's
// fingerprint the user can compare with the operator's; empty when not connected.
void CMainDlg::ShowLinkSecurity() {
    TunnelSecurityInfo security{};
    QString tip;
    if (m_options.tunnel.security(&security) == 0) {
        tip = ui_text(security.encrypted != 0
                          ? format_cut<256>(tr_utf8(text::kLinkEncryptedFormat),
                                            security.fingerprint)
                                .text
                          : tr_utf8(text::kLinkNotEncrypted));
    }
    GetDlgItem(IDC_STATUS_LINE)->setToolTip(tip);
}

void CMainDlg::FillGatewayList() {
    QByteArray serial = GetDlgItemText(IDC_SERIAL).toUtf8();
    m_gatewayBox->clear();
    int selected = -1;
    for (int i = 0; i < m_gateways.count; ++i) {
        const GatewayEntry& entry = m_gateways.entries[i];
        if (entry.deleted != 0) continue;
        char name[sizeof entry.name];
        copy_text_cut(name, sizeof name, entry.name);
        m_gatewayBox->addItem(ui_text(name));
        if (serial == entry.serial) selected = m_gatewayBox->count() - 1;
    }
    m_gatewayBox->setCurrentIndex(selected);
    m_gatewayBox->setEnabled(m_gatewayBox->count() > 0);
}

void CMainDlg::OnGatewaySelected() {
    char chosen[256];
    copy_text_cut(chosen, sizeof chosen, m_gatewayBox->currentText().toUtf8().constData());
    for (int i = 0; i < m_gateways.count; ++i) {
        const GatewayEntry& entry = m_gateways.entries[i];
        if (entry.deleted != 0 || std::strcmp(entry.name, chosen) != 0) continue;
        SetDlgItemText(IDC_SERIAL, ui_text(entry.serial));
        SetDlgItemText(IDC_ACCOUNT, ui_text(entry.account));
        SetDlgItemText(IDC_PASSWORD, ui_text(entry.password));
    }
}

void CMainDlg::OnManageGateways() {
    m_manager.DoModal();
    FillGatewayList();
}

void CMainDlg::OnAutoStartClicked() {
    SetAutoStart(IsDlgButtonChecked(IDC_AUTO_START));
}

void CMainDlg::OnTrayNotify(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) BringToFront();
}

void CMainDlg::BringToFront() {
    showNormal();
    raise();
    activateWindow();
}

bool CMainDlg::TrayAvailable() const {
    if (m_options.tray_available) return m_options.tray_available();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CMainDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // After the state change has been handled: showMinimized() shows the window again
    // once the change is through, which would undo a hide made here.
    // Without a notification area the window stays minimised in the task bar.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (isMinimized() && TrayAvailable()) hide();
        },
        Qt::QueuedConnection);
}

void CMainDlg::reject() {
    OnCancel();
}

void CMainDlg::OnCancel() {
    if (ShowMessage(this, tr_utf8(text::kQuitQuestion), MessageKind::kOkCancel) == kIdOk) {
        done(kIdCancel);
    }
}

void CMainDlg::EndSession() {
    // A question or a gateway dialog still open would hold the program: end them first.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog != nullptr && dialog != this && dialog->isVisible()) dialog->done(kIdCancel);
    }
    done(kIdCancel);
}

void CMainDlg::done(int result) {
    m_ended = true;
    QDialog::done(result);
}

void CMainDlg::DestroyWindow() {
    if (!m_created || m_destroyed) return;
    m_destroyed = true;
    m_timer.stop();
    m_watchRetry.stop();
    m_watch.reset();
    // A connection started elsewhere stays up: whoever started it ends it.
    if (m_active && !m_takenOver) m_options.tunnel.disconnect();
    m_options.tunnel.shutdown();
    m_trayIcon.hide();
    m_trayIcon.setContextMenu(nullptr);
    hide();
    app_trace("window", "tunnel client shut down");
}

void CMainDlg::LoadSettings() {
    StoredSettings stored = load_stored_settings();
    if (stored.key_opened) {
        SetDlgItemText(IDC_SERIAL, ui_text(stored.serial));
        SetDlgItemText(IDC_ACCOUNT, ui_text(stored.account));
        SetDlgItemText(IDC_PASSWORD, ui_text(stored.password));
        if (stored.remember_password >= 0)
            CheckDlgButton(IDC_REMEMBER_PASSWORD, stored.remember_password != 0);
        if (stored.default_route >= 0) CheckDlgButton(IDC_DEFAULT_ROUTE, stored.default_route != 0);
        if (stored.auto_connect >= 0) CheckDlgButton(IDC_AUTO_CONNECT, stored.auto_connect != 0);
    }
    if (IsAutoStartSet()) CheckDlgButton(IDC_AUTO_START, true);
}

void CMainDlg::SaveSettings() {
    QByteArray serial = GetDlgItemText(IDC_SERIAL).toUtf8();
    QByteArray account = GetDlgItemText(IDC_ACCOUNT).toUtf8();
    QByteArray password = GetDlgItemText(IDC_PASSWORD).toUtf8();
    SettingsToSave settings;
    settings.serial = serial.constData();
    settings.account = account.constData();
    settings.password = password.constData();
    settings.remember_password = IsDlgButtonChecked(IDC_REMEMBER_PASSWORD);
    settings.auto_connect = IsDlgButtonChecked(IDC_AUTO_CONNECT);
    settings.default_route = IsDlgButtonChecked(IDC_DEFAULT_ROUTE);
    save_stored_settings(settings);
}

bool CMainDlg::SetAutoStart(bool on) {
    return autostart_set(on);
}

bool CMainDlg::IsAutoStartSet() {
    return autostart_is_set();
}

QWidget* CMainDlg::GetDlgItem(int id) const {
    return dialog_item(this, id);
}

QString CMainDlg::GetDlgItemText(int id) const {
    return dialog_item_text(this, id);
}

void CMainDlg::SetDlgItemText(int id, const QString& text) {
    set_dialog_item_text(this, id, text);
}

bool CMainDlg::IsDlgButtonChecked(int id) const {
    auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    return button != nullptr && button->isChecked();
}

void CMainDlg::CheckDlgButton(int id, bool checked) {
    if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id))) button->setChecked(checked);
}

}  // namespace varaved
