/*
 * Detects a dead connection by pings and schedules the reconnect after any transport failure. Both
 * run under the current generation, so answers and timers of an earlier connection change nothing.
 */
#include "host/remote_host.h"

namespace rh {
namespace {

constexpr double reconnectDelays[] = {1, 2, 4, 8, 15};

}  // namespace

void RemoteHost::heartbeat(const std::weak_ptr<WebSocketTask>& weakTask, std::int64_t epoch) {
    auto task = weakTask.lock();
    if (service_.generation != epoch || !task) return;
    // A pong still missing a whole period later means a half-open connection: without this
    // check a connection that silently stopped answering would never be noticed.
    if (relay_.pongOutstanding) {
        transportFailed("网络心跳中断。");
        return;
    }
    relay_.pongOutstanding = true;
    task->sendPing([weak = weak_from_this(), &loop = platform_.loop, epoch](std::optional<std::string> error) {
        // The answer is moved to the platform loop, where the generation is compared again because
        // the connection may have been replaced meanwhile.
        loop.post([weak, epoch, failed = error.has_value()] {
            auto self = weak.lock();
            if (!self || self->service_.generation != epoch) return;
            if (failed) {
                self->transportFailed("网络心跳中断。");
                return;
            }
            self->relay_.pongOutstanding = false;
        });
    });
}

void RemoteHost::transportFailed(const std::string& reason) {
    // After a deliberate stop, a late failure must not bring the connection back.
    if (!service_.wanted || service_.quitting) return;
    disconnect();
    // Index 4 is the last delay. Failures in a row wait 1, 2, 4, 8, 15 and then 15 seconds each
    // time, until a registration resets the index.
    const std::int64_t index = std::min<std::int64_t>(relay_.retryIndex, 4);
    const double delay = reconnectDelays[index];
    relay_.retryIndex = std::min<std::int64_t>(relay_.retryIndex + 1, 4);
    setState("正在重连", reason + " 已停止画面和输入，" + std::to_string(static_cast<int>(delay)) +
                             " 秒后自动重连。可随时暂停。");
    const std::int64_t epoch = service_.generation;
    relay_.reconnectTimer = platform_.loop.schedule(delay, false, [weak = weak_from_this(), epoch] {
        auto self = weak.lock();
        if (self && self->service_.generation == epoch && self->service_.wanted) self->connect();
    });
}

}  // namespace rh
