// The catalogue pinned word for word: every owner-facing text, as the owner reads it. Texts that
// name a facility of the Linux desktop (the keyring, the tray, the desktop's own dialogs) stand
// where the original texts named another platform's.
#include "texts/owner_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace rh {
namespace {

// Compares the raw templates, before any piece is filled in, so each {} is part of the pinned
// words. Full-width punctuation, spaces and the line breaks in the footer count as well: changing
// a single character in the catalogue means changing its row here too.
TEST(OwnerTexts, SayExactlyThis) {
    // The array has no written size, so the compiler counts the rows, and the check after the loop
    // relies on that count. Each text needs one row. Some rows are fragments without a closing
    // stop, such as relayConfigNoEquals, while relayConfigLine sets a stop after its third piece;
    // adding one to such a fragment would double it when the two are combined.
    const struct {
        // The key for the lookup. Because each row carries its own key, the loop does not depend
        // on the order of the rows.
        Text text;
        // What text() must return for that key, written out as a literal rather than built from
        // other texts, so that no change in the catalogue can carry over into the expectation.
        const char* words;
    } catalogue[] = {
        {Text::titlePaused, "已暂停"},
        {Text::titleKeyringError, "密钥环错误"},
        {Text::titleConnecting, "正在连接"},
        {Text::titleReconnecting, "正在重连"},
        {Text::titleOnline, "在线等待"},
        {Text::titleVerifying, "验证连接"},
        {Text::titleAwaitingOwner, "等待本机确认"},
        {Text::titleEstablishing, "正在建立连接"},
        {Text::titleConnected, "已连接"},
        {Text::titleServiceError, "服务错误"},
        {Text::titleSavingPassword, "正在保存密码"},
        {Text::titlePasswordUnchanged, "密码未更改"},
        {Text::trayTitle, "岚舟 · {}"},
        {Text::initialState, "服务已暂停。设置密码后，由本机启动服务。"},
        {Text::pausedByOwner, "本机已暂停服务，所有连接已结束。"},
        {Text::setPasswordFirst, "请先设置连接密码，再启动服务。"},
        {Text::connectingToRelay, "正在连接中转服务器，尚未共享屏幕。"},
        {Text::registered, "服务在线，等待设备 ID + 密码验证。尚未共享屏幕。"},
        {Text::verifying, "控制端正在验证密码。尚未共享屏幕。"},
        {Text::awaitingOwner, "密码验证通过，等待你确认。尚未共享屏幕。"},
        {Text::establishing, "已允许本次连接，等待中转服务器确认。尚未共享屏幕。"},
        {Text::sharingWithControl, "正在共享主显示器 · 已允许键鼠控制。关闭窗口仍运行，可随时暂停或结束连接。"},
        {Text::sharingViewOnly, "正在共享主显示器 · 仅查看。关闭窗口仍运行，可随时暂停或结束连接。"},
        {Text::pairingEnded, "本次连接已结束，服务仍在线等待。尚未共享屏幕。"},
        {Text::pairingTimedOut, "本次密码验证或本机确认已超时。服务仍在线，可重新连接。"},
        {Text::reconnectNotice, "{} 已停止画面和输入，{} 秒后自动重连。可随时暂停。"},
        {Text::failedProofsNote, "（上次成功验证后，已有 {} 次密码验证失败。）"},
        {Text::desktopAsking, "（{} 桌面：请在系统对话框中允许共享屏幕与远程控制。）"},
        {Text::desktopGranted, "（{} 桌面，已获系统允许。）"},
        {Text::desktopNotRemembered, "（系统不会记住这次允许，每次启动服务都会再次询问。）"},
        {Text::desktopRefused, "系统对话框中的屏幕共享被拒绝或关闭，服务已暂停。要共享屏幕，请再次启动服务并在对话框中允许。"},
        {Text::desktopFailed, "无法通过桌面门户共享屏幕（{}），服务已暂停。"},
        {Text::desktopNoPortal, "这个 Wayland 会话没有可用的桌面门户（xdg-desktop-portal 的屏幕共享与远程桌面），服务已暂停。"},
        {Text::registrationTimedOut, "中转服务器没有完成注册。"},
        {Text::receiveFailed, "与中转服务器的连接已中断。"},
        {Text::heartbeatLost, "网络心跳中断。"},
        {Text::queueCongested, "发送队列拥塞，正在释放旧连接。"},
        {Text::sendFailed, "无法发送连接消息。"},
        {Text::registrationBusy, "设备注册仍被上一条连接占用（registration-busy），正在等待释放。"},
        {Text::imageSequenceInvalid, "画面序列无效，正在重新建立连接。"},
        {Text::imageAckTimedOut, "控制端画面确认超时，正在释放旧连接。"},
        {Text::videoAckTimedOut, "视频画面确认超时，正在释放旧连接。"},
        {Text::protocolType, "中转服务器协议不兼容（protocol-type）。已暂停服务。"},
        {Text::protocolMessage, "中转服务器发送了无效消息（protocol-message）。已暂停服务。"},
        {Text::protocolStream, "中转服务器画面协议无效（protocol-stream）。已暂停服务。"},
        {Text::deviceIdMismatch, "设备 ID 校验不一致（device-id-mismatch）。已暂停，请联系维护人员。"},
        {Text::registrationRefused, "中转服务器拒绝注册或协议不兼容（{}）。已暂停，请检查网络与服务版本。"},
        {Text::relayConfigLine, "{} 第 {} 行：{}。服务未启动，请联系管理员修正。"},
        {Text::relayConfigUnreadable, "无法读取 {}（{}）。服务未启动，请联系管理员修正。"},
        {Text::relayConfigNoEquals, "缺少“=”，应写作“名称 = 值”"},
        {Text::relayConfigUnknownKey, "未知的设置项“{}”（只能是 url 或 ca-file）"},
        {Text::relayConfigDuplicate, "设置项“{}”重复出现"},
        {Text::relayConfigEmptyValue, "设置项“{}”没有值"},
        {Text::relayConfigBadUrl, "url 不是有效的网址"},
        {Text::relayConfigScheme, "url 必须以 wss:// 开头"},
        {Text::relayConfigPlainNotLocal, "未加密的 ws:// 只允许本机测试地址 127.0.0.1，请使用 wss://"},
        {Text::relayConfigBadHost, "url 的主机名无效"},
        {Text::relayConfigBadPort, "url 的端口无效（应为 1–65535）"},
        {Text::relayConfigBadPath, "url 的路径必须是 /browser/v2/socket，且不带用户名、查询或片段"},
        {Text::relayConfigCaRelative, "ca-file 必须是绝对路径"},
        {Text::relayConfigCaMissing, "ca-file 指定的文件 {} 不存在"},
        {Text::relayConfigCaUnreadable, "无法读取 ca-file 指定的文件 {}（{}）"},
        {Text::relayConfigCaNotPem, "ca-file 指定的文件 {} 不是 PEM 格式的证书"},
        {Text::relayConfigCaWithoutUrl, "ca-file 只能与同一文件中的 url 一起使用"},
        {Text::relayCertificateRefused, "中转服务器的证书未通过验证（{}），未注册。"},
        {Text::relayUnusable, "未启用（relay.conf 有误）"},
        {Text::captureStopped, "屏幕共享已停止，请检查录屏权限后重新连接。"},
        {Text::captureUnavailable, "无法获取主显示器画面，请检查屏幕录制权限后重新连接。"},
        {Text::frameTooLarge, "画面编码或发送队列超限，请重新连接。"},
        {Text::videoInvalid, "视频编码或序列无效，请重新连接。"},
        {Text::consentQuestion, "允许已验证密码的控制端连接？"},
        {Text::consentWithControl, "对方已证明持有连接密码，请核对接收人。本次将查看主显示器并控制键盘鼠标。你可随时结束连接或暂停服务。"},
        {Text::consentViewOnly, "对方已证明持有连接密码，请核对接收人。本次仅查看主显示器，不允许键盘鼠标操作。"},
        {Text::refuse, "拒绝"},
        {Text::allowViewAndControl, "允许查看与控制"},
        {Text::allowView, "允许查看"},
        {Text::unattendedQuestion, "启用无人值守连接？"},
        {Text::unattendedExplanation, "开启后，持有此设备 ID 和密码的人可以在服务开启时查看主显示器；若另行开启键鼠控制，对方也可操作本机。不会再逐次弹出确认。请只向可信人员提供密码。你可随时暂停服务或关闭此选项。"},
        {Text::cancel, "取消"},
        {Text::confirmUnattended, "我确认启用"},
        {Text::controlNotAllowed, "桌面尚未允许此助手操作键盘与鼠标。请在系统弹出的远程控制授权中允许，再勾选键鼠控制。当前仅可查看画面。"},
        {Text::autostartNotInstalled, "请先安装此程序（软件包或 cmake --install），再启用登录启动。"},
        {Text::autostartQuestion, "登录时启动远程助手？"},
        {Text::autostartExplanation, "助手将随登录启动。若你已将服务保持开启，它会在后台等待密码验证。无人值守与键鼠控制仍由各自选项决定。"},
        {Text::confirmAutostart, "确认启用"},
        {Text::autostartOnFailed, "无法启用登录启动：{}"},
        {Text::autostartOffFailed, "无法关闭登录启动：{}"},
        {Text::deviceIdLine, "设备 ID · {}"},
        {Text::deviceIdNotRead, "设备 ID · 尚未读取"},
        {Text::deviceIdPreview, "设备 ID · 首次打开后由密钥环生成"},
        {Text::passwordNotSet, "尚未设置连接密码"},
        {Text::passwordSet, "连接密码已设置 · 可随时更改"},
        {Text::keyringRecordDamaged, "密钥环设备记录损坏。已停止服务，未重建身份。请保留密钥环记录并联系维护人员恢复。"},
        {Text::keyringRecordUnreadable, "密钥环设备记录无法读取。已停止服务，未重建身份。请联系维护人员恢复原记录。"},
        {Text::keyringUnreachable, "无法访问系统密钥环（{}：{}）。设备身份未重建。请解锁登录密钥环（GNOME 密钥环或 KDE 钱包），并检查此应用的密钥环访问权限后重新打开。"},
        {Text::keyringUnknownError, "未知错误"},
        {Text::randomFailed, "系统随机数服务失败，未生成设备身份。请重启后重试。"},
        {Text::derivationFailed, "密码派生失败，原有密码未更改。请重试。"},
        {Text::setPasswordTitle, "设置连接密码"},
        {Text::changePasswordTitle, "更改连接密码"},
        {Text::passwordExplanation, "请输入 10–128 个字符，并再次确认。密码只在本机派生后存入系统密钥环。更改密码会结束当前连接。"},
        {Text::passwordRefused, "密码必须为 10–128 个字符，且两次输入完全一致。原有密码未更改。"},
        {Text::savingPassword, "正在本机安全派生密码，请稍候…"},
        {Text::passwordSaved, "连接密码已安全保存。设备 ID 不变，旧密码已失效。"},
        {Text::passwordPlaceholder, "连接密码（10–128 个字符）"},
        {Text::passwordAgainPlaceholder, "再次输入密码"},
        {Text::savePassword, "保存密码"},
        {Text::windowTitle, "岚舟澄屿 · 远程中心 V2"},
        {Text::brand, "岚舟澄屿"},
        {Text::subtitle, "远程中心 V2  /  Linux 被控端"},
        {Text::sectionTitle, "固定设备 ID + 连接密码"},
        {Text::copyId, "复制 ID"},
        {Text::setOrChangePassword, "设置 / 更改密码"},
        {Text::note, "默认逐次确认连接；只共享主显示器。密码仅由你在本机输入。"},
        {Text::unattendedSwitch, "无人值守 · 验证密码后自动允许连接"},
        {Text::controlSwitch, "允许键盘与鼠标控制（默认关闭）"},
        {Text::startupSwitch, "登录时启动此助手（默认关闭）"},
        {Text::startService, "启动服务"},
        {Text::pauseService, "暂停服务"},
        {Text::endConnection, "结束本次连接"},
        {Text::quitHelper, "退出助手"},
        {Text::footer, "控制端：{} · v{}\n中转服务器：{}\n关闭窗口仍运行；系统托盘图标可暂停或退出。画面经自有服务器中转。"},
        {Text::noTrayHint, "未检测到系统托盘：关闭窗口后，再次启动本程序即可重新打开窗口。"},
        {Text::showWindow, "显示远程中心"},
        {Text::previewState, "界面预览 · 服务已暂停，未读取身份、连接网络或请求权限。"},
    };
    // Prints the numeric value of the key on failure, which still identifies the entry when the
    // returned words are wrong or empty. EXPECT_EQ lets the loop go on, so one run lists all the
    // rows that differ.
    for (const auto& entry : catalogue) EXPECT_EQ(text(entry.text), entry.words) << static_cast<int>(entry.text);
    // Takes previewState as the last enumerator and the values as running from 0 without gaps, so
    // its value plus one is the number of texts. With three texts numbered 0 to 2, the right side
    // is 2 + 1 = 3 and three rows are needed. A text added before previewState without a row
    // raises the right side by one and fails here. A text added after it has to take its place in
    // this line.
    EXPECT_EQ(sizeof catalogue / sizeof catalogue[0], static_cast<std::size_t>(Text::previewState) + 1)
        << "every text is pinned";
}

// Goes through the possible relations between pieces and places: as many pieces as places, too
// few, and too many. None of them is an error, so a caller gets a readable text in each case.
TEST(OwnerTexts, FormatFillsThePiecesInOrder) {
    EXPECT_EQ(format(Text::trayTitle, {"在线等待"}), "岚舟 · 在线等待");
    // Pieces go in by position, not by name: the first {} takes the reason, the second the
    // seconds. Rewording the template so that the two places swap would therefore need the callers
    // to swap their pieces. The reason is a full sentence from the catalogue, the words of
    // heartbeatLost, and brings its own stop. Numbers arrive already written as text.
    EXPECT_EQ(format(Text::reconnectNotice, {"网络心跳中断。", "15"}),
              "网络心跳中断。 已停止画面和输入，15 秒后自动重连。可随时暂停。");
    // The template has one place and gets no piece. The place becomes empty, so the brackets
    // around it remain with nothing between them, and the owner does not see a bare {}.
    EXPECT_EQ(format(Text::registrationRefused, {}), "中转服务器拒绝注册或协议不兼容（）。已暂停，请检查网络与服务版本。")
        << "missing pieces leave nothing";
    // This template has no place at all, so the surplus piece is dropped rather than appended, and
    // the result equals the plain text.
    EXPECT_EQ(format(Text::pairingEnded, {"ignored"}), text(Text::pairingEnded));
}

}  // namespace
}  // namespace rh
