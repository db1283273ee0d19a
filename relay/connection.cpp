/*
 * Opens the relay connection, keeps one receive pending on it and settles registration. Socket
 * callbacks are posted to the platform loop, and timers and callbacks carry the generation they
 * were made under, doing nothing once it has changed. A lost connection goes to transportFailed(),
 * which retries; a protocol violation goes to protocolStop(), which does not.
 */
#include "host/remote_host.h"
#include "relay/registration_failure.h"
#include "relay/relay_messages.h"

namespace rh {
namespace {

WebSocketEndpoint endpointOf(const RelayAddress& relay) {
    return WebSocketEndpoint{relay.secure(), relay.host, relay.port, relay.path};
}

}  // namespace

void RemoteHost::connect() {
    if (!service_.wanted || service_.quitting || service_.passwordBusy || !passwordReady()) return;
    disconnect();
    // Read after disconnect(), so the callbacks below carry the generation in force once the
    // previous connection has been torn down.
    const std::int64_t epoch = service_.generation;
    setState(relay_.retryIndex != 0 ? "正在重连" : "正在连接", "正在连接中转服务器，尚未共享屏幕。");

    const std::string name = helloName(platform_.computerName.name());
    auto task = platform_.sockets.makeTask(endpointOf(relay_.relay));
    task->setMaximumMessageSize(maximumTextMessage);
    relay_.socket = task;
    task->resume();
    send(helloMessage(service_.credentials->key, name));
    receive(task, epoch);

    // Gives the relay 15 seconds to register the host; an open connection without a valid "ready"
    // counts as failed.
    relay_.watchdog = platform_.loop.schedule(15, false, [weak = weak_from_this(), epoch] {
        auto self = weak.lock();
        if (self && self->service_.generation == epoch && !self->relay_.registered) {
            self->transportFailed("中转服务器没有完成注册。");
        }
    });
    relay_.pingTimer = platform_.loop.schedule(
        20, true, [weak = weak_from_this(), task = std::weak_ptr<WebSocketTask>(task), epoch] {
            if (auto self = weak.lock()) self->heartbeat(task, epoch);
        });
}

void RemoteHost::receive(const std::shared_ptr<WebSocketTask>& task, std::int64_t epoch) {
    // Delivers a single message; received() asks for the next one after handling this one, so
    // messages are handled strictly in turn.
    task->receive([weak = weak_from_this(), &loop = platform_.loop, epoch](std::optional<WebSocketMessage> message,
                                                                             std::optional<std::string>) {
        loop.post([weak, epoch, message = std::move(message)]() mutable {
            if (auto self = weak.lock()) self->received(std::move(message), epoch);
        });
    });
}

void RemoteHost::received(std::optional<WebSocketMessage> message, std::int64_t epoch) {
    if (!service_.wanted || service_.generation != epoch) return;
    if (!message) {
        transportFailed("与中转服务器的连接已中断。");
        return;
    }
    nlohmann::json object;
    // Binary, oversized and unparsable messages all leave `object` something other than an object
    // and stop the service below.
    if (message->kind == WebSocketMessage::Kind::text && message->data.size() <= maximumTextMessage) {
        object = nlohmann::json::parse(message->data, nullptr, false);
    }
    if (!object.is_object()) {
        protocolStop("中转服务器发送了无效消息（protocol-message）。已暂停服务。");
        return;
    }
    handle(object);
    // Handling the message may have stopped the service or replaced the connection, so both are
    // checked again before listening on.
    if (service_.wanted && service_.generation == epoch && relay_.socket) receive(relay_.socket, epoch);
}

void RemoteHost::handleReady(const nlohmann::json& message) {
    if (relay_.registered || pairing_.pairing) return;
    const auto deviceId = stringMember(message, "deviceId");
    if (service_.credentials && deviceId && *deviceId == SecurityTools::deviceID(service_.credentials->key)) {
        relay_.registered = true;
        // The next lost connection starts again at the shortest reconnect delay.
        relay_.retryIndex = 0;
        relay_.watchdog.reset();
        setState("在线等待", "服务在线，等待设备 ID + 密码验证。尚未共享屏幕。");
        return;
    }
    protocolStop("设备 ID 校验不一致（device-id-mismatch）。已暂停，请联系维护人员。");
}

void RemoteHost::handleRegistrationError(const nlohmann::json& message) {
    const auto failure = RegistrationFailure::classify(message, relay_.registered);
    if (failure.retry) {
        transportFailed("设备注册仍被上一条连接占用（registration-busy），正在等待释放。");
        return;
    }
    protocolStop("中转服务器拒绝注册或协议不兼容（" + failure.code + "）。已暂停，请检查网络与服务版本。");
}

void RemoteHost::protocolStop(const std::string& text) {
    // Cleared before disconnecting, so that connect() and transportFailed() return at once from
    // here on. The stored preference is turned off as well.
    service_.wanted = false;
    platform_.prefs.setBool(PrefKey::service, false);
    disconnect();
    setState("服务错误", text);
}

}  // namespace rh
