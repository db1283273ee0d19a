/*
 * Takes a new connection password from the sheet to the stored record. changePassword opens the
 * sheet, passwordEntered checks the entry, disconnects and queues savePassword, and passwordSaved
 * applies the outcome on the main loop and reconnects if the service is still wanted. passwordBusy
 * is set from the accepted entry until the outcome and keeps a second change out.
 */
#include <openssl/crypto.h>

#include "host/remote_host.h"

namespace rh {
namespace {

constexpr std::size_t minimumPasswordScalars = 10;
constexpr std::size_t maximumPasswordScalars = 128;

std::size_t scalarCount(const std::string& text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each code point counts
    // once: "é" is the bytes C3 A9 and counts as 1, not 2.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
    // OPENSSL_cleanse is not optimised away, as a plain memset before release could be.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The derivation and the store update, off the main thread. Answers the new record, or the
// owner-facing text of the first failure.
std::optional<Credentials> savePassword(std::string& password, const Credentials& old, SecretStore& store,
                                        std::string& failure) {
    try {
        const Bytes salt = SecurityTools::random(16);
        const Bytes verifier = SecurityTools::verifier(password, salt);
        wipe(password);
        // The old key is carried over, which is why the device ID survives a password change.
        Credentials record{old.key, SecurityTools::hex(salt), SecurityTools::hex(verifier)};
        record.validate();
        if (auto error = store.update(record.toJSON())) throw HostKeychain::failure(*error);
        return record;
    } catch (const HostError& error) {
        wipe(password);
        failure = error.message();
    } catch (const std::exception& error) {
        wipe(password);
        failure = error.what();
    }
    return std::nullopt;
}

}  // namespace

void RemoteHost::changePassword() {
    if (!service_.credentials || service_.passwordBusy) return;
    showWindow();
    HostView::PasswordSheet sheet;
    sheet.message = passwordReady() ? "更改连接密码" : "设置连接密码";
    sheet.informative = "请输入 10–128 个字符，并再次确认。密码只在本机派生后存入系统钥匙串。更改密码会结束当前连接。";
    // The sheet holds only a weak reference, so an open sheet does not keep the host alive.
    platform_.view.presentPasswordSheet(sheet, [weak = weak_from_this()](bool save, HostView::PasswordEntry entry) {
        if (auto self = weak.lock()) self->passwordEntered(save, std::move(entry));
        wipe(entry.password);
    });
}

void RemoteHost::passwordEntered(bool save, HostView::PasswordEntry entry) {
    if (!save) return;
    // The sheet may outlive the record it was opened for only in theory; nothing to change then.
    if (!service_.credentials || service_.passwordBusy) return;
    const std::size_t scalars = scalarCount(entry.password);
    // Both limits are inclusive: 10 and 128 pass, 9 and 129 are refused. A refusal keeps the
    // current title and changes only the detail.
    if (scalars < minimumPasswordScalars || scalars > maximumPasswordScalars || !entry.confirmed) {
        wipe(entry.password);
        setState(window_.statusText, "密码必须为 10–128 个字符，且两次输入完全一致。原有密码未更改。");
        return;
    }
    service_.passwordBusy = true;
    disconnect();
    setState("正在保存密码", "正在本机安全派生密码，请稍候…");

    service_.passwordJob = platform_.queues.makeQueue("com.velmorasolen.remote.host.password");
    // The task works on its own copy of the credentials and reaches the host only through the weak
    // pointer on the main loop, so service_ is not touched from the queue.
    service_.passwordJob->post([weak = weak_from_this(), &loop = platform_.loop, &store = platform_.secrets,
                                old = *service_.credentials, password = std::move(entry.password)]() mutable {
        std::string failure;
        auto record = savePassword(password, old, store, failure);
        loop.post([weak, record = std::move(record), failure = std::move(failure)] {
            if (auto self = weak.lock()) self->passwordSaved(record, failure);
        });
    });
}

void RemoteHost::passwordSaved(std::optional<Credentials> record, const std::string& failure) {
    if (service_.quitting) return;
    service_.passwordBusy = false;
    if (!record) {
        // A failed change also turns the service off, and the preference remembers it. With wanted
        // false, the reconnect below is skipped.
        service_.wanted = false;
        platform_.prefs.setBool(PrefKey::service, false);
        setState("密码未更改", failure);
    } else {
        service_.credentials = std::move(record);
        refreshIdentity();
        setState("已暂停", "连接密码已安全保存。设备 ID 不变，旧密码已失效。");
    }
    if (service_.wanted) {
        // The disconnect was deliberate, so the retry count starts afresh.
        relay_.retryIndex = 0;
        connect();
    }
    refreshButtons();
    // The job's queue is released on the main thread, after its last task has run.
    platform_.loop.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // Another change may have started before this runs. passwordBusy is then true and
            // passwordJob is the newer job's queue, which must stay.
            if (!self->service_.passwordBusy) self->service_.passwordJob.reset();
        }
    });
}

}  // namespace rh
