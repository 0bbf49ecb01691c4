// The window layer's user-visible texts, kept in one place because several dialogs share
// them: the English source of each, which the window shows through its translation
// (tr_text, tr_utf8: translation.h). The Chinese words are in i18n/varaved_zh_CN.ts.
// The tunnel's status texts live with the tunnel (status_text.h).
#pragma once

#include <QtGlobal>

namespace varaved::text {

// Captions.
inline constexpr const char* kMainCaption = QT_TRANSLATE_NOOP("varaved", "VaraVED Client");
inline constexpr const char* kManagerCaption = QT_TRANSLATE_NOOP("varaved", "Gateways");
inline constexpr const char* kAddCaption = QT_TRANSLATE_NOOP("varaved", "Add a gateway");
inline constexpr const char* kMessageBoxTitle = QT_TRANSLATE_NOOP("varaved", "VaraVED");

// Main window labels and buttons.
inline constexpr const char* kChooseGateway = QT_TRANSLATE_NOOP("varaved", "Gateway:");
inline constexpr const char* kManageButton = QT_TRANSLATE_NOOP("varaved", "...");
inline constexpr const char* kSerialLabel = QT_TRANSLATE_NOOP("varaved", "Serial:");
inline constexpr const char* kAccountLabel = QT_TRANSLATE_NOOP("varaved", "Account:");
inline constexpr const char* kPasswordLabel = QT_TRANSLATE_NOOP("varaved", "Password:");
inline constexpr const char* kRememberPassword = QT_TRANSLATE_NOOP("varaved", "Remember");
inline constexpr const char* kAutoConnect = QT_TRANSLATE_NOOP("varaved", "Auto-connect");
inline constexpr const char* kAutoStart = QT_TRANSLATE_NOOP("varaved", "Autostart");
inline constexpr const char* kDefaultRoute = QT_TRANSLATE_NOOP("varaved", "Default route");
inline constexpr const char* kConnect = QT_TRANSLATE_NOOP("varaved", "Connect");
inline constexpr const char* kConnecting = QT_TRANSLATE_NOOP("varaved", "Connecting");
inline constexpr const char* kDisconnect = QT_TRANSLATE_NOOP("varaved", "Disconnect");
inline constexpr const char* kCancelReconnect = QT_TRANSLATE_NOOP("varaved", "Stop retrying");

// Notification icon tips ("VaraVED\n%s\n" with a message).
inline constexpr const char* kTipIdle = QT_TRANSLATE_NOOP("varaved", "VaraVED\n");
inline constexpr const char* kTipMessageFormat = QT_TRANSLATE_NOOP("varaved", "VaraVED\n%s\n");
inline constexpr const char* kTipConnectedFormat =
    QT_TRANSLATE_NOOP("varaved", "VaraVED\nConnected!\nIP:%s\nGateway:%s\nMask:%s\n");
// The status line's own tip while connected: whether the link is encrypted.
inline constexpr const char* kLinkEncryptedFormat =
    QT_TRANSLATE_NOOP("varaved",
                      "Encrypted (Noise_NX_25519_ChaChaPoly_SHA256)\nGateway key "
                      "fingerprint: %s");
inline constexpr const char* kLinkNotEncrypted =
    QT_TRANSLATE_NOOP("varaved", "Not encrypted (legacy gateway)");
// After the status line's text while connected without encryption.
inline constexpr const char* kNotEncryptedSuffix =
    QT_TRANSLATE_NOOP("varaved", " — not encrypted");
// A gateway that did not complete the encrypted handshake: the unencrypted login only
// where the user says so, for this one gateway.
inline constexpr const char* kAllowLegacyQuestion =
    QT_TRANSLATE_NOOP("varaved",
                      "This gateway only supports the old unencrypted login: the account, "
                      "the password and the traffic would travel readable. Allow it for this "
                      "gateway?");

// Asked when the gateway shows another key than the one pinned; the two fingerprints
// (pinned, offered) follow, one per line.
inline constexpr const char* kAcceptChangedKeyQuestion =
    QT_TRANSLATE_NOOP("varaved",
                      "The gateway's key has changed. Check the new fingerprint with the "
                      "gateway's operator; accept the new key?");
inline constexpr const char* kPinnedFingerprintLabel = QT_TRANSLATE_NOOP("varaved", "Pinned: ");
inline constexpr const char* kOfferedFingerprintLabel = QT_TRANSLATE_NOOP("varaved", "Offered: ");

// The line below the status line while connected: the path ("direct" or "relayed"),
// then the encryption with the short fingerprint of the gateway's key (the one
// varaved-gateway --show-key prints), or its absence; its tip names the gateway and
// the time the connection came up.
inline constexpr const char* kPathDirect = QT_TRANSLATE_NOOP("varaved", "direct");
inline constexpr const char* kPathRelayed = QT_TRANSLATE_NOOP("varaved", "relayed");
inline constexpr const char* kLinkEncryptedLineFormat =
    QT_TRANSLATE_NOOP("varaved", "%s · encrypted · %s");
inline constexpr const char* kLinkNotEncryptedLineFormat =
    QT_TRANSLATE_NOOP("varaved", "%s · NOT encrypted");
inline constexpr const char* kLinkSinceFormat =
    QT_TRANSLATE_NOOP("varaved", "Gateway %s, connected since %s");

// Messages.
inline constexpr const char* kAdapterMissing =
    QT_TRANSLATE_NOOP("varaved", "Cannot open the virtual network adapter!");
inline constexpr const char* kAdapterMissingAtConnect =
    QT_TRANSLATE_NOOP("varaved",
                      "Cannot open the virtual network adapter! Check that its driver is "
                      "installed.");
inline constexpr const char* kEnterSerial =
    QT_TRANSLATE_NOOP("varaved", "Enter the gateway's serial number!");
inline constexpr const char* kEnterAccount = QT_TRANSLATE_NOOP("varaved", "Enter the account!");
inline constexpr const char* kEnterPassword = QT_TRANSLATE_NOOP("varaved", "Enter the password!");
inline constexpr const char* kEnterName = QT_TRANSLATE_NOOP("varaved", "Enter a name!");
inline constexpr const char* kNameExists =
    QT_TRANSLATE_NOOP("varaved", "That name is taken already!");
// The saved list has no room left (all slots live, or the stored text is full).
inline constexpr const char* kGatewayListFull =
    QT_TRANSLATE_NOOP("varaved", "The gateway list is full!");
// Without CAP_NET_ADMIN: follows the adapter message, with the program's path.
inline constexpr const char* kNoNetworkRightFormat =
    QT_TRANSLATE_NOOP("varaved",
                      "This program may not configure the network (it needs "
                      "CAP_NET_ADMIN).\nRun it as root, or grant it that right:\nsudo setcap "
                      "cap_net_admin+ep %s");
// Another tunnel client (a second window of another user, varaved-cli connect) owns the
// host's routes and DNS.
inline constexpr const char* kHostOwnedElsewhere =
    QT_TRANSLATE_NOOP("varaved",
                      "Another client on this host (a window or varaved-cli) is using the "
                      "network configuration: close it first!");
// Without the right to configure the network and without a reachable service.
inline constexpr const char* kServiceMissing =
    QT_TRANSLATE_NOOP("varaved",
                      "The VaraVED service (varavedd) is not running: start it (sudo "
                      "systemctl start varavedd), add this user to the group varaved (sudo "
                      "usermod -aG varaved $USER) and log in again.");
inline constexpr const char* kServiceNotAllowed =
    QT_TRANSLATE_NOOP("varaved",
                      "This user may not use the VaraVED service: add it to the group "
                      "varaved (sudo usermod -aG varaved $USER) and log in again.");
inline constexpr const char* kQuitQuestion = QT_TRANSLATE_NOOP("varaved", "Quit the client?");
inline constexpr const char* kAlreadyRunning =
    QT_TRANSLATE_NOOP("varaved", "The program is running already.");

// The notification icon's menu.
inline constexpr const char* kTrayShowWindow = QT_TRANSLATE_NOOP("varaved", "Show window");
inline constexpr const char* kTrayQuit = QT_TRANSLATE_NOOP("varaved", "Quit");

// Gateway manager and add dialog.
inline constexpr const char* kAddButton = QT_TRANSLATE_NOOP("varaved", "Add");
inline constexpr const char* kDeleteButton = QT_TRANSLATE_NOOP("varaved", "Delete");
inline constexpr const char* kNameColumn = QT_TRANSLATE_NOOP("varaved", "Name");
inline constexpr const char* kSerialColumn = QT_TRANSLATE_NOOP("varaved", "Serial");
inline constexpr const char* kAccountColumn = QT_TRANSLATE_NOOP("varaved", "Account");
inline constexpr const char* kNameLabel = QT_TRANSLATE_NOOP("varaved", "Name:");
inline constexpr const char* kOk = QT_TRANSLATE_NOOP("varaved", "OK");
inline constexpr const char* kCancel = QT_TRANSLATE_NOOP("varaved", "Cancel");

}  // namespace varaved::text
