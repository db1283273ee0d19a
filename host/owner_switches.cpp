#include "host/remote_host.h"

namespace rh {

void RemoteHost::restoreOwnerSwitches() {
    setCheckbox(HostView::Checkbox::unattended, platform_.prefs.boolValue(PrefKey::unattended));

    bool control = false;
    if (platform_.prefs.boolValue(PrefKey::control)) {
        control = platform_.permissions.accessibilityTrusted();
        // A permission withdrawn since the last run also withdraws the stored switch.
        if (!control) platform_.prefs.setBool(PrefKey::control, false);
    }
    setCheckbox(HostView::Checkbox::control, control);

    setCheckbox(HostView::Checkbox::startup,
                platform_.permissions.loginItemStatus() == Permissions::LoginItemStatus::enabled);
}

void RemoteHost::unattendedChanged(bool on) {
    if (!on) {
        setCheckbox(HostView::Checkbox::unattended, false);
        platform_.prefs.setBool(PrefKey::unattended, false);
        endPairing(true);
        return;
    }
    // The switch only turns on once the owner confirms.
    setCheckbox(HostView::Checkbox::unattended, false);
    showWindow();
    HostView::Alert alert{
        "启用无人值守连接？",
        "开启后，持有此设备 ID 和密码的人可以在服务开启时查看主显示器；若另行开启键鼠控制，对方也可操作本机。"
        "不会再逐次弹出确认。请只向可信人员提供密码。你可随时暂停服务或关闭此选项。",
        {"取消", "我确认启用"}};
    platform_.view.presentAlert(alert, [weak = weak_from_this()](int response) {
        auto self = weak.lock();
        if (!self || self->service_.quitting) return;
        const bool confirmed = response == 1;
        self->setCheckbox(HostView::Checkbox::unattended, confirmed);
        self->platform_.prefs.setBool(PrefKey::unattended, confirmed);
    });
}

void RemoteHost::controlChanged(bool on) {
    window_.control = on;
    endPairing(true);
    if (on && !platform_.permissions.accessibilityTrusted()) {
        platform_.permissions.requestAccessibilityTrust();
        on = false;
        setState(window_.statusText,
                 "请在系统设置 → 隐私与安全性 → 辅助功能中允许此助手，再勾选键鼠控制。当前仅可查看画面。");
    }
    setCheckbox(HostView::Checkbox::control, on);
    platform_.prefs.setBool(PrefKey::control, on);
}

void RemoteHost::startupChanged(bool on) {
    using Status = Permissions::LoginItemStatus;
    auto& permissions = platform_.permissions;
    if (!on) {
        setCheckbox(HostView::Checkbox::startup, false);
        if (auto error = permissions.unregisterLoginItem()) {
            setCheckbox(HostView::Checkbox::startup, permissions.loginItemStatus() == Status::enabled);
            setState(window_.statusText, "无法关闭登录启动：" + *error);
        }
        return;
    }
    setCheckbox(HostView::Checkbox::startup, false);
    if (!permissions.installedForLoginItem()) {
        setState(window_.statusText, "请先将此应用放入“应用程序”文件夹，再启用登录启动。");
        return;
    }
    showWindow();
    HostView::Alert alert{"登录时启动远程助手？",
                          "助手将随登录启动。若你已将服务保持开启，它会在后台等待密码验证。无人值守与键鼠控制仍由各自选项决定。",
                          {"取消", "确认启用"}};
    platform_.view.presentAlert(alert, [weak = weak_from_this()](int response) {
        auto self = weak.lock();
        if (!self || self->service_.quitting || response != 1) return;
        auto& perms = self->platform_.permissions;
        if (auto error = perms.registerLoginItem()) {
            self->setCheckbox(HostView::Checkbox::startup, false);
            self->setState(self->window_.statusText, "无法启用登录启动：" + *error);
            return;
        }
        const auto status = perms.loginItemStatus();
        self->setCheckbox(HostView::Checkbox::startup, status == Status::enabled);
        if (status == Status::requiresApproval) {
            self->setState(self->window_.statusText,
                           "登录启动等待系统批准。请在系统设置 → 通用 → 登录项中允许此助手。");
        }
    });
}

}  // namespace rh
