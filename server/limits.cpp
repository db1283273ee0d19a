/*
 * Decides whether a source may open another connection, and how long it stays refused a device
 * after failed proofs. SourceLimits pairs a token bucket and an open count per source with one
 * overall count; admit() takes the overall slot first, then the source's, and release() gives both
 * back. ProofBackoff holds each record in a map and also in one of two time-ordered sets, so the
 * next one to expire or evict is at the front. Neither class locks, so calls on one object must
 * not overlap.
 */
#include "server/limits.h"

#include <algorithm>
#include <cmath>

#include "server/relay_rules.h"

namespace rh::server {
namespace {

// Rounds up so that a caller waiting this long is not early, and gives at least one second: 1.2 s
// becomes 2, and 0 becomes 1.
std::chrono::seconds roundedUp(std::chrono::steady_clock::duration d) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(d);
    return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace

void SourceLimits::refill(Source& source, Time now) const {
    const double perSecond = policy_.attemptsPerMinute / 60.0;
    // Fractions of a token are kept: at 60 a minute, 2.5 s adds 2.5, up to a full bucket.
    const std::chrono::duration<double> elapsed = now - source.refilled;
    source.tokens = std::min<double>(policy_.attemptsPerMinute, source.tokens + elapsed.count() * perSecond);
    source.refilled = now;
}

std::optional<SourceLimits::Refusal> SourceLimits::admit(const std::string& source, Time now) {
    if (auto refusal = admitUnclaimed()) return refusal;
    auto refusal = claim(source, now);
    // The overall slot is already taken here; without this, each refused claim would use up
    // openTotal for good.
    if (refusal) releaseUnclaimed();
    return refusal;
}

void SourceLimits::release(const std::string& source) {
    const auto it = sources_.find(source);
    // With nothing open for this source the overall count stays as it is too, so a surplus release
    // cannot free another connection's slot.
    if (it == sources_.end() || it->second.open == 0) return;
    unclaim(source);
    releaseUnclaimed();
}

std::optional<SourceLimits::Refusal> SourceLimits::admitUnclaimed() {
    if (open_ >= policy_.openTotal) return Refusal{"connection-limit", std::chrono::seconds(1)};
    ++open_;
    return std::nullopt;
}

void SourceLimits::releaseUnclaimed() {
    if (open_ > 0) --open_;
}

std::optional<SourceLimits::Refusal> SourceLimits::claim(const std::string& source, Time now) {
    auto [it, fresh] = sources_.try_emplace(source);
    Source& entry = it->second;
    if (fresh) {
        entry.tokens = policy_.attemptsPerMinute;
        entry.refilled = now;
    }
    refill(entry, now);
    if (entry.open >= policy_.openPerSource) return Refusal{"connection-limit", std::chrono::seconds(1)};
    if (entry.tokens < 1) {
        const double perSecond = policy_.attemptsPerMinute / 60.0;
        // Time until one whole token: with 0.25 left at 60 a minute, 0.75 s, reported as 1. A zero
        // rate would divide by zero.
        const double wait = perSecond > 0 ? (1 - entry.tokens) / perSecond : 60;
        return Refusal{"connection-rate",
                       roundedUp(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(wait)))};
    }
    entry.tokens -= 1;
    ++entry.open;
    return std::nullopt;
}

void SourceLimits::unclaim(const std::string& source) {
    const auto it = sources_.find(source);
    if (it != sources_.end() && it->second.open > 0) --it->second.open;
}

void SourceLimits::forgetIdle(Time now) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        Source& source = it->second;
        // A full bucket with nothing open equals a fresh entry, so erasing it changes no later
        // answer.
        if (source.open == 0) refill(source, now);
        if (source.open == 0 && source.tokens >= policy_.attemptsPerMinute)
            it = sources_.erase(it);
        else
            ++it;
    }
}

std::optional<std::chrono::seconds> ProofBackoff::lockedFor(const std::string& source,
                                                            const std::string& device, Time now) const {
    const auto it = records_.find({source, device});
    if (it == records_.end() || it->second.lockedUntil <= now) return std::nullopt;
    return roundedUp(it->second.lockedUntil - now);
}

void ProofBackoff::settle(Time now) {
    while (!locked_.empty() && locked_.begin()->first <= now) {
        auto node = locked_.extract(locked_.begin());
        Record& record = records_.at(node.value().second);
        record.locked = false;
        // An extracted node's value may be changed in place, which re-sorts the entry by last
        // failure without copying its strings.
        node.value().first = record.lastFailure;
        open_.insert(std::move(node));
    }
}

// Finds the entry by the record's current fields, so call it before changing them, or the old
// entry stays behind.
void ProofBackoff::unindex(const Key& key, const Record& record) {
    if (record.locked)
        locked_.erase({record.lockedUntil, key});
    else
        open_.erase({record.lastFailure, key});
}

void ProofBackoff::evictOne() {
    Index& from = open_.empty() ? locked_ : open_;
    if (from.empty()) return;
    records_.erase(from.begin()->second);
    from.erase(from.begin());
}

void ProofBackoff::failed(const std::string& source, const std::string& device, Time now) {
    settle(now);
    Key key{source, device};
    auto it = records_.find(key);
    if (it == records_.end()) {
        if (policy_.maxRecords == 0) return;
        while (records_.size() >= policy_.maxRecords) evictOne();
        it = records_.emplace(key, Record{}).first;
    } else {
        unindex(key, it->second);
    }
    Record& record = it->second;
    ++record.failures;
    record.lastFailure = now;
    if (const auto lockout =
            lockoutAfter(record.failures, policy_.allowedFailures, policy_.first, policy_.longest)) {
        record.lockedUntil = now + *lockout;
    }
    // Compared with the clock, so an earlier lockout still running keeps the record in locked_
    // even when this failure adds none.
    record.locked = record.lockedUntil > now;
    if (record.locked)
        locked_.emplace(record.lockedUntil, std::move(key));
    else
        open_.emplace(record.lastFailure, std::move(key));
}

void ProofBackoff::succeeded(const std::string& source, const std::string& device) {
    const auto it = records_.find({source, device});
    if (it == records_.end()) return;
    unindex(it->first, it->second);
    records_.erase(it);
}

void ProofBackoff::forgetOld(Time now) {
    settle(now);
    while (!open_.empty() && now - open_.begin()->first >= policy_.memory) {
        records_.erase(open_.begin()->second);
        open_.erase(open_.begin());
    }
}

}  // namespace rh::server
