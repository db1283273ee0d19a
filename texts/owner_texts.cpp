/*
 * Holds the Chinese texts shown to the owner, one for each Text value, and fills in their variable
 * parts. text() gives the stored wording with any "{}" still in it; format() starts from that and
 * puts the caller's pieces into the gaps from left to right. The number and order of gaps in a
 * wording are therefore a contract with the callers of format(), and nothing here checks it.
 * Neither function keeps state, so calls need no order.
 */
#include "texts/owner_texts.h"

namespace rh {

// The views point at string literals, which live as long as the program, so callers may keep them.
// There is no default case, which lets a compiler warn when a new enumerator has no wording.
std::string_view text(Text text) {
    switch (text) {
        case Text::titlePaused: return "已暂停";
        case Text::titleKeyringError: return "密钥环错误";
        case Text::titleConnecting: return "正在连接";
        case Text::titleReconnecting: return "正在重连";
        case Text::titleOnline: return "在线等待";
        case Text::titleVerifying: return "验证连接";
        case Text::titleAwaitingOwner: return "等待本机确认";
        case Text::titleEstablishing: return "正在建立连接";
        case Text::titleConnected: return "已连接";
        case Text::titleServiceError: return "服务错误";
        case Text::titleSavingPassword: return "正在保存密码";
        case Text::titlePasswordUnchanged: return "密码未更改";
        // The one title with a gap; used through text() alone it would show the braces.
        case Text::trayTitle: return "岚舟 · {}";

        case Text::initialState: return "服务已暂停。设置密码后，由本机启动服务。";
        case Text::pausedByOwner: return "本机已暂停服务，所有连接已结束。";
        case Text::setPasswordFirst: return "请先设置连接密码，再启动服务。";
        case Text::connectingToRelay: return "正在连接中转服务器，尚未共享屏幕。";
        case Text::registered: return "服务在线，等待设备 ID + 密码验证。尚未共享屏幕。";
        case Text::verifying: return "控制端正在验证密码。尚未共享屏幕。";
        case Text::awaitingOwner: return "密码验证通过，等待你确认。尚未共享屏幕。";
        case Text::establishing: return "已允许本次连接，等待中转服务器确认。尚未共享屏幕。";
        // This and the view-only wording tell the owner what the other side may do, so the choice
        // between them has to follow the permission actually granted.
        case Text::sharingWithControl:
            return "正在共享主显示器 · 已允许键鼠控制。关闭窗口仍运行，可随时暂停或结束连接。";
        case Text::sharingViewOnly: return "正在共享主显示器 · 仅查看。关闭窗口仍运行，可随时暂停或结束连接。";
        case Text::pairingEnded: return "本次连接已结束，服务仍在线等待。尚未共享屏幕。";
        case Text::pairingTimedOut: return "本次密码验证或本机确认已超时。服务仍在线，可重新连接。";
        // Two gaps: first what stopped the picture and input, then the seconds until the
        // reconnect.
        case Text::reconnectNotice: return "{} 已停止画面和输入，{} 秒后自动重连。可随时暂停。";
        case Text::failedProofsNote: return "（上次成功验证后，已有 {} 次密码验证失败。）";
        case Text::desktopAsking: return "（{} 桌面：请在系统对话框中允许共享屏幕与远程控制。）";
        case Text::desktopGranted: return "（{} 桌面，已获系统允许。）";
        case Text::desktopNotRemembered: return "（系统不会记住这次允许，每次启动服务都会再次询问。）";
        case Text::desktopRefused: return "系统对话框中的屏幕共享被拒绝或关闭，服务已暂停。要共享屏幕，请再次启动服务并在对话框中允许。";
        case Text::desktopFailed: return "无法通过桌面门户共享屏幕（{}），服务已暂停。";
        case Text::desktopNoPortal: return "这个 Wayland 会话没有可用的桌面门户（xdg-desktop-portal 的屏幕共享与远程桌面），服务已暂停。";

        case Text::registrationTimedOut: return "中转服务器没有完成注册。";
        case Text::receiveFailed: return "与中转服务器的连接已中断。";
        case Text::heartbeatLost: return "网络心跳中断。";
        case Text::queueCongested: return "发送队列拥塞，正在释放旧连接。";
        case Text::sendFailed: return "无法发送连接消息。";
        case Text::registrationBusy: return "设备注册仍被上一条连接占用（registration-busy），正在等待释放。";
        case Text::imageSequenceInvalid: return "画面序列无效，正在重新建立连接。";
        case Text::imageAckTimedOut: return "控制端画面确认超时，正在释放旧连接。";
        case Text::videoAckTimedOut: return "视频画面确认超时，正在释放旧连接。";

        // From here to registrationRefused the wording says that the service has been paused, so
        // it is true only if the caller also pauses it. The connection failures above make no such
        // statement.
        case Text::protocolType: return "中转服务器协议不兼容（protocol-type）。已暂停服务。";
        case Text::protocolMessage: return "中转服务器发送了无效消息（protocol-message）。已暂停服务。";
        case Text::protocolStream: return "中转服务器画面协议无效（protocol-stream）。已暂停服务。";
        case Text::deviceIdMismatch: return "设备 ID 校验不一致（device-id-mismatch）。已暂停，请联系维护人员。";
        case Text::registrationRefused: return "中转服务器拒绝注册或协议不兼容（{}）。已暂停，请检查网络与服务版本。";

        // Takes the file, the line number and a reason. The reasons from relayConfigNoEquals to
        // relayConfigCaWithoutUrl have no full stop because this sentence adds it. With
        // "relay.conf", "3" and relayConfigBadPort it reads: relay.conf 第 3 行：url 的端口无效（应为
        // 1–65535）。服务未启动，请联系管理员修正。
        case Text::relayConfigLine: return "{} 第 {} 行：{}。服务未启动，请联系管理员修正。";
        case Text::relayConfigUnreadable: return "无法读取 {}（{}）。服务未启动，请联系管理员修正。";
        case Text::relayConfigNoEquals: return "缺少“=”，应写作“名称 = 值”";
        // Names the accepted settings in words, so a new setting has to be added here by hand.
        case Text::relayConfigUnknownKey: return "未知的设置项“{}”（只能是 url 或 ca-file）";
        case Text::relayConfigDuplicate: return "设置项“{}”重复出现";
        case Text::relayConfigEmptyValue: return "设置项“{}”没有值";
        case Text::relayConfigBadUrl: return "url 不是有效的网址";
        case Text::relayConfigScheme: return "url 必须以 wss:// 开头";
        case Text::relayConfigPlainNotLocal: return "未加密的 ws:// 只允许本机测试地址 127.0.0.1，请使用 wss://";
        case Text::relayConfigBadHost: return "url 的主机名无效";
        case Text::relayConfigBadPort: return "url 的端口无效（应为 1–65535）";
        case Text::relayConfigBadPath: return "url 的路径必须是 /browser/v2/socket，且不带用户名、查询或片段";
        case Text::relayConfigCaRelative: return "ca-file 必须是绝对路径";
        case Text::relayConfigCaMissing: return "ca-file 指定的文件 {} 不存在";
        // The path comes first and the cause second; swapped pieces would still format without an
        // error.
        case Text::relayConfigCaUnreadable: return "无法读取 ca-file 指定的文件 {}（{}）";
        case Text::relayConfigCaNotPem: return "ca-file 指定的文件 {} 不是 PEM 格式的证书";
        case Text::relayConfigCaWithoutUrl: return "ca-file 只能与同一文件中的 url 一起使用";
        case Text::relayCertificateRefused: return "中转服务器的证书未通过验证（{}），未注册。";
        case Text::relayUnusable: return "未启用（relay.conf 有误）";

        case Text::captureStopped: return "屏幕共享已停止，请检查录屏权限后重新连接。";
        case Text::captureUnavailable: return "无法获取主显示器画面，请检查屏幕录制权限后重新连接。";
        case Text::frameTooLarge: return "画面编码或发送队列超限，请重新连接。";
        case Text::videoInvalid: return "视频编码或序列无效，请重新连接。";

        case Text::consentQuestion: return "允许已验证密码的控制端连接？";
        case Text::consentWithControl:
            return "对方已证明持有连接密码，请核对接收人。本次将查看主显示器并控制键盘鼠标。你可随时结束连接或暂停服务。";
        case Text::consentViewOnly:
            return "对方已证明持有连接密码，请核对接收人。本次仅查看主显示器，不允许键盘鼠标操作。";
        case Text::refuse: return "拒绝";
        case Text::allowViewAndControl: return "允许查看与控制";
        case Text::allowView: return "允许查看";

        case Text::unattendedQuestion: return "启用无人值守连接？";
        case Text::unattendedExplanation:
            // Adjacent literals join with nothing between them, so the first one must carry its
            // own closing punctuation.
            return "开启后，持有此设备 ID 和密码的人可以在服务开启时查看主显示器；若另行开启键鼠控制，对方也可操作本机。"
                   "不会再逐次弹出确认。请只向可信人员提供密码。你可随时暂停服务或关闭此选项。";
        case Text::cancel: return "取消";
        case Text::confirmUnattended: return "我确认启用";
        case Text::controlNotAllowed:
            return "桌面尚未允许此助手操作键盘与鼠标。请在系统弹出的远程控制授权中允许，再勾选键鼠控制。当前仅可查看画面。";
        case Text::autostartNotInstalled: return "请先安装此程序（软件包或 cmake --install），再启用登录启动。";
        case Text::autostartQuestion: return "登录时启动远程助手？";
        case Text::autostartExplanation:
            return "助手将随登录启动。若你已将服务保持开启，它会在后台等待密码验证。无人值守与键鼠控制仍由各自选项决定。";
        case Text::confirmAutostart: return "确认启用";
        case Text::autostartOnFailed: return "无法启用登录启动：{}";
        case Text::autostartOffFailed: return "无法关闭登录启动：{}";

        case Text::deviceIdLine: return "设备 ID · {}";
        // Repeats the prefix of deviceIdLine but has no gap, so text() is enough when there is no
        // ID to show.
        case Text::deviceIdNotRead: return "设备 ID · 尚未读取";
        case Text::deviceIdPreview: return "设备 ID · 首次打开后由密钥环生成";
        case Text::passwordNotSet: return "尚未设置连接密码";
        case Text::passwordSet: return "连接密码已设置 · 可随时更改";
        case Text::keyringRecordDamaged:
            return "密钥环设备记录损坏。已停止服务，未重建身份。请保留密钥环记录并联系维护人员恢复。";
        case Text::keyringRecordUnreadable:
            return "密钥环设备记录无法读取。已停止服务，未重建身份。请联系维护人员恢复原记录。";
        case Text::keyringUnreachable:
            // Both gaps are in the first literal; the joined text still counts as one wording for
            // format().
            return "无法访问系统密钥环（{}：{}）。设备身份未重建。请解锁登录密钥环（GNOME 密钥环或 KDE 钱包），"
                   "并检查此应用的密钥环访问权限后重新打开。";
        case Text::keyringUnknownError: return "未知错误";
        case Text::randomFailed: return "系统随机数服务失败，未生成设备身份。请重启后重试。";
        // Promises that the old password still holds, as passwordRefused does, so it fits only
        // failures that happen before the stored password is replaced.
        case Text::derivationFailed: return "密码派生失败，原有密码未更改。请重试。";

        case Text::setPasswordTitle: return "设置连接密码";
        case Text::changePasswordTitle: return "更改连接密码";
        // The limits 10–128 are written out here, in passwordRefused and in passwordPlaceholder; a
        // change has to reach all three.
        case Text::passwordExplanation:
            return "请输入 10–128 个字符，并再次确认。密码只在本机派生后存入系统密钥环。更改密码会结束当前连接。";
        case Text::passwordRefused: return "密码必须为 10–128 个字符，且两次输入完全一致。原有密码未更改。";
        case Text::savingPassword: return "正在本机安全派生密码，请稍候…";
        case Text::passwordSaved: return "连接密码已安全保存。设备 ID 不变，旧密码已失效。";
        case Text::passwordPlaceholder: return "连接密码（10–128 个字符）";
        case Text::passwordAgainPlaceholder: return "再次输入密码";
        case Text::savePassword: return "保存密码";

        case Text::windowTitle: return "岚舟澄屿 · 远程中心 V2";
        case Text::brand: return "岚舟澄屿";
        case Text::subtitle: return "远程中心 V2  /  Linux 被控端";
        case Text::sectionTitle: return "固定设备 ID + 连接密码";
        case Text::copyId: return "复制 ID";
        case Text::setOrChangePassword: return "设置 / 更改密码";
        case Text::note: return "默认逐次确认连接；只共享主显示器。密码仅由你在本机输入。";
        case Text::unattendedSwitch: return "无人值守 · 验证密码后自动允许连接";
        case Text::controlSwitch: return "允许键盘与鼠标控制（默认关闭）";
        case Text::startupSwitch: return "登录时启动此助手（默认关闭）";
        case Text::startService: return "启动服务";
        case Text::pauseService: return "暂停服务";
        case Text::endConnection: return "结束本次连接";
        case Text::quitHelper: return "退出助手";
        // Three gaps over three lines: control address, version, relay. The "v" is already in the
        // wording, so a version is passed as "2.0", not "v2.0".
        case Text::footer: return "控制端：{} · v{}\n中转服务器：{}\n关闭窗口仍运行；系统托盘图标可暂停或退出。画面经自有服务器中转。";
        case Text::noTrayHint: return "未检测到系统托盘：关闭窗口后，再次启动本程序即可重新打开窗口。";
        case Text::showWindow: return "显示远程中心";
        case Text::previewState: return "界面预览 · 服务已暂停，未读取身份、连接网络或请求权限。";
    }
    // Reached only by a value that matches no case; the empty view makes format() return an empty
    // string too.
    return {};
}

// Searches only the stored wording, not the output, so a piece that itself contains "{}" is
// inserted as it stands. Surplus pieces are ignored. There is no escape for literal braces and no
// support for format specifiers.
std::string format(Text which, std::initializer_list<std::string_view> pieces) {
    const std::string_view words = text(which);
    std::string out;
    auto piece = pieces.begin();
    std::size_t from = 0;
    // In UTF-8 the bytes of a Chinese character are all above 0x7F, so a match cannot fall inside
    // one. For autostartOnFailed, nine characters of three bytes put the gap at 27 and `from`
    // moves to 29.
    for (std::size_t at = words.find("{}"); at != std::string_view::npos; at = words.find("{}", from)) {
        out.append(words.substr(from, at - from));
        // When the pieces run out, the remaining gaps are dropped and the text around them is
        // kept.
        if (piece != pieces.end()) out.append(*piece++);
        from = at + 2;
    }
    // `from` can equal the length when the wording ends in a gap; substr then gives an empty view
    // and does not throw.
    out.append(words.substr(from));
    return out;
}

}  // namespace rh
