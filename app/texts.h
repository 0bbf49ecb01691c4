// The window layer's user-visible texts (UTF-8), kept in one place because several
// dialogs share them. The tunnel's status texts live with the tunnel (status_text.h).
#pragma once

namespace varaved::text {

// Captions.
inline constexpr const char* kMainCaption = "客户端";
inline constexpr const char* kManagerCaption = "网关管理";
inline constexpr const char* kAddCaption = "添加网关";
inline constexpr const char* kMessageBoxTitle = "VaraVED";

// Main window labels and buttons.
inline constexpr const char* kChooseGateway = "选择网关：";
inline constexpr const char* kManageButton = "...";
inline constexpr const char* kSerialLabel = "网关序列号：";
inline constexpr const char* kAccountLabel = "客户端帐号：";
inline constexpr const char* kPasswordLabel = "客户端密码：";
inline constexpr const char* kRememberPassword = "记住密码";
inline constexpr const char* kAutoConnect = "自动连接";
inline constexpr const char* kAutoStart = "开机启动";
inline constexpr const char* kDefaultRoute = "默认路由";
inline constexpr const char* kConnect = "连接";
inline constexpr const char* kConnecting = "正在连接";
inline constexpr const char* kDisconnect = "断开连接";
inline constexpr const char* kCancelReconnect = "取消重连";

// Notification icon tips ("VaraVED\n%s\n" with a message).
inline constexpr const char* kTipIdle = "VaraVED\n";
inline constexpr const char* kTipMessageFormat = "VaraVED\n%s\n";
inline constexpr const char* kTipConnectedFormat = "VaraVED\n连接成功!\nIP:%s\n网关:%s\n掩码:%s\n";
// The status line's own tip while connected: whether the link is encrypted.
inline constexpr const char* kLinkEncryptedFormat =
    "已加密 (Noise_NX_25519_ChaChaPoly_SHA256)\n网关密钥指纹: %s";
inline constexpr const char* kLinkNotEncrypted = "未加密 (旧版网关)";
// After the status line's text while connected without encryption.
inline constexpr const char* kNotEncryptedSuffix = " — 未加密";
// A gateway that did not complete the encrypted handshake: the unencrypted login only
// where the user says so, for this one gateway.
inline constexpr const char* kAllowLegacyQuestion =
    "该网关只支持旧式不加密登录：帐号、密码和数据将以明文传送。是否允许该网关使用？\n"
    "this gateway only supports the old unencrypted login; allow it for this gateway?";

// Asked when the gateway shows another key than the one pinned; the two fingerprints
// (pinned, offered) follow, one per line.
inline constexpr const char* kAcceptChangedKeyQuestion =
    "网关的密钥已改变。请向管理员核对新的指纹；确认无误后是否接受新的密钥？\n"
    "the gateway's key has changed; check the new fingerprint with the operator. Accept the "
    "new key?";
inline constexpr const char* kPinnedFingerprintLabel = "已保存 (pinned): ";
inline constexpr const char* kOfferedFingerprintLabel = "新的 (offered): ";

// Messages.
inline constexpr const char* kAdapterMissing = "无法打开虚拟网卡驱动!";
inline constexpr const char* kAdapterMissingAtConnect =
    "无法打开虚拟网卡驱动! 请检查驱动是否正确安装!";
inline constexpr const char* kEnterSerial = "请输入网关序列号!";
inline constexpr const char* kEnterAccount = "请输入客户端帐号!";
inline constexpr const char* kEnterPassword = "请输入客户端密码!";
inline constexpr const char* kEnterName = "请输入名称!";
inline constexpr const char* kNameExists = "名称已存在，请勿重复添加!";
// The saved list has no room left (all slots live, or the stored text is full).
inline constexpr const char* kGatewayListFull = "网关列表已满，无法添加!";
// Without CAP_NET_ADMIN: follows the adapter message, with the program's path.
inline constexpr const char* kNoNetworkRightFormat =
    "本程序没有配置网络的权限（需要 CAP_NET_ADMIN）。\n"
    "请以 root 身份运行，或为程序授予该权限：\n"
    "sudo setcap cap_net_admin+ep %s";
// Another tunnel client (a second window of another user, varaved-cli connect) owns the
// host's routes and DNS.
inline constexpr const char* kHostOwnedElsewhere =
    "本机已有另一个客户端（窗口或 varaved-cli）正在使用网络配置，请先将其关闭!";
// Without the right to configure the network and without a reachable service.
inline constexpr const char* kServiceMissing =
    "VaraVED 服务 (varavedd) 未运行：请启动服务 (sudo systemctl start varavedd)，"
    "并将本用户加入 varaved 组 (sudo usermod -aG varaved $USER) 后重新登录。";
inline constexpr const char* kServiceNotAllowed =
    "本用户无权使用 VaraVED 服务：请将本用户加入 varaved 组 "
    "(sudo usermod -aG varaved $USER) 后重新登录。";
inline constexpr const char* kQuitQuestion = "是否退出客户端程序？";
inline constexpr const char* kAlreadyRunning = "应用程序不可以重复启动";

// The notification icon's menu.
inline constexpr const char* kTrayShowWindow = "显示窗口";
inline constexpr const char* kTrayQuit = "退出";

// Gateway manager and add dialog.
inline constexpr const char* kAddButton = "添加";
inline constexpr const char* kDeleteButton = "删除";
inline constexpr const char* kNameColumn = "名称";
inline constexpr const char* kSerialColumn = "序列号";
inline constexpr const char* kAccountColumn = "帐号";
inline constexpr const char* kNameLabel = "名称备注：";
inline constexpr const char* kOk = "确定";
inline constexpr const char* kCancel = "取消";

}  // namespace varaved::text
