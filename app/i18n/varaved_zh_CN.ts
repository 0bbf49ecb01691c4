<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>varaved</name>
    <message>
        <source>VaraVED Client</source>
        <translation>客户端</translation>
    </message>
    <message>
        <source>Gateways</source>
        <translation>网关管理</translation>
    </message>
    <message>
        <source>Add a gateway</source>
        <translation>添加网关</translation>
    </message>
    <message>
        <source>VaraVED</source>
        <translation>VaraVED</translation>
    </message>
    <message>
        <source>Gateway:</source>
        <translation>选择网关：</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Serial:</source>
        <translation>网关序列号：</translation>
    </message>
    <message>
        <source>Account:</source>
        <translation>客户端帐号：</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>客户端密码：</translation>
    </message>
    <message>
        <source>Remember</source>
        <translation>记住密码</translation>
    </message>
    <message>
        <source>Auto-connect</source>
        <translation>自动连接</translation>
    </message>
    <message>
        <source>Autostart</source>
        <translation>开机启动</translation>
    </message>
    <message>
        <source>Default route</source>
        <translation>默认路由</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>正在连接</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>断开连接</translation>
    </message>
    <message>
        <source>Stop retrying</source>
        <translation>取消重连</translation>
    </message>
    <message>
        <source>VaraVED
</source>
        <translation>VaraVED
</translation>
    </message>
    <message>
        <source>VaraVED
%s
</source>
        <translation>VaraVED
%s
</translation>
    </message>
    <message>
        <source>VaraVED
Connected!
IP:%s
Gateway:%s
Mask:%s
</source>
        <translation>VaraVED
连接成功!
IP:%s
网关:%s
掩码:%s
</translation>
    </message>
    <message>
        <source>Encrypted (Noise_NX_25519_ChaChaPoly_SHA256)
Gateway key fingerprint: %s</source>
        <translation>已加密 (Noise_NX_25519_ChaChaPoly_SHA256)
网关密钥指纹: %s</translation>
    </message>
    <message>
        <source>Not encrypted (legacy gateway)</source>
        <translation>未加密 (旧版网关)</translation>
    </message>
    <message>
        <source> — not encrypted</source>
        <translation> — 未加密</translation>
    </message>
    <message>
        <source>This gateway only supports the old unencrypted login: the account, the password and the traffic would travel readable. Allow it for this gateway?</source>
        <translation>该网关只支持旧式不加密登录：帐号、密码和数据将以明文传送。是否允许该网关使用？
this gateway only supports the old unencrypted login; allow it for this gateway?</translation>
    </message>
    <message>
        <source>The gateway&apos;s key has changed. Check the new fingerprint with the gateway&apos;s operator; accept the new key?</source>
        <translation>网关的密钥已改变。请向管理员核对新的指纹；确认无误后是否接受新的密钥？
the gateway&apos;s key has changed; check the new fingerprint with the operator. Accept the new key?</translation>
    </message>
    <message>
        <source>Pinned: </source>
        <translation>已保存 (pinned): </translation>
    </message>
    <message>
        <source>Offered: </source>
        <translation>新的 (offered): </translation>
    </message>
    <message>
        <source>Cannot open the virtual network adapter!</source>
        <translation>无法打开虚拟网卡驱动!</translation>
    </message>
    <message>
        <source>Cannot open the virtual network adapter! Check that its driver is installed.</source>
        <translation>无法打开虚拟网卡驱动! 请检查驱动是否正确安装!</translation>
    </message>
    <message>
        <source>Enter the gateway&apos;s serial number!</source>
        <translation>请输入网关序列号!</translation>
    </message>
    <message>
        <source>Enter the account!</source>
        <translation>请输入客户端帐号!</translation>
    </message>
    <message>
        <source>Enter the password!</source>
        <translation>请输入客户端密码!</translation>
    </message>
    <message>
        <source>Enter a name!</source>
        <translation>请输入名称!</translation>
    </message>
    <message>
        <source>That name is taken already!</source>
        <translation>名称已存在，请勿重复添加!</translation>
    </message>
    <message>
        <source>The gateway list is full!</source>
        <translation>网关列表已满，无法添加!</translation>
    </message>
    <message>
        <source>This program may not configure the network (it needs CAP_NET_ADMIN).
Run it as root, or grant it that right:
sudo setcap cap_net_admin+ep %s</source>
        <translation>本程序没有配置网络的权限（需要 CAP_NET_ADMIN）。
请以 root 身份运行，或为程序授予该权限：
sudo setcap cap_net_admin+ep %s</translation>
    </message>
    <message>
        <source>Another client on this host (a window or varaved-cli) is using the network configuration: close it first!</source>
        <translation>本机已有另一个客户端（窗口或 varaved-cli）正在使用网络配置，请先将其关闭!</translation>
    </message>
    <message>
        <source>The VaraVED service (varavedd) is not running: start it (sudo systemctl start varavedd), add this user to the group varaved (sudo usermod -aG varaved $USER) and log in again.</source>
        <translation>VaraVED 服务 (varavedd) 未运行：请启动服务 (sudo systemctl start varavedd)，并将本用户加入 varaved 组 (sudo usermod -aG varaved $USER) 后重新登录。</translation>
    </message>
    <message>
        <source>This user may not use the VaraVED service: add it to the group varaved (sudo usermod -aG varaved $USER) and log in again.</source>
        <translation>本用户无权使用 VaraVED 服务：请将本用户加入 varaved 组 (sudo usermod -aG varaved $USER) 后重新登录。</translation>
    </message>
    <message>
        <source>Quit the client?</source>
        <translation>是否退出客户端程序？</translation>
    </message>
    <message>
        <source>The program is running already.</source>
        <translation>应用程序不可以重复启动</translation>
    </message>
    <message>
        <source>Show window</source>
        <translation>显示窗口</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>添加</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message>
        <source>Serial</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>帐号</translation>
    </message>
    <message>
        <source>Name:</source>
        <translation>名称备注：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>direct</source>
        <translation>直连</translation>
    </message>
    <message>
        <source>relayed</source>
        <translation>中继</translation>
    </message>
    <message>
        <source>%s · encrypted · %s</source>
        <translation>%s · 已加密 · %s</translation>
    </message>
    <message>
        <source>%s · NOT encrypted</source>
        <translation>%s · 未加密</translation>
    </message>
    <message>
        <source>Gateway %s, connected since %s</source>
        <translation>网关 %s，连接于 %s</translation>
    </message>
</context>
</TS>
