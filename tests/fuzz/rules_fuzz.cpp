// Feeds arbitrary bytes to the checks that read what a controller, the relay, the encoder or the
// keyring hands the host: the access unit check, the "frame-ack" sequence number, the input
// message rules, the relay's messages as JSON, the decoder configuration record and the
// credential record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "identity/credentials.h"
#include "input/input_rules.h"
#include "protocol/messages.h"
#include "texts/host_error.h"
#include "video/frame_wire.h"
#include "video/video_configuration.h"

namespace {

void checkInput(const nlohmann::json& message) {
    rh::InputRules::valid(message);
    if (!message.is_object()) return;
    for (const auto& [name, value] : message.items()) {
        rh::InputRules::number(&value);
        rh::InputRules::button(&value);
        rh::InputRules::flags(&value);
        rh::FrameWire::sequence(&value);
        if (value.is_string()) rh::InputRules::unicodeChunks(value.get_ref<const std::string&>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const bool keyFrame : {false, true}) {
        if (rh::VideoWire::validAVCC(bytes, keyFrame) !=
            rh::VideoWire::packet(bytes, 1, keyFrame).has_value()) {
            __builtin_trap();
        }
    }
    rh::FrameWire::packet(bytes, 1);
    try {
        const rh::VideoConfiguration configuration(bytes, 1920, 1080);
        if (configuration.description.size() != size) __builtin_trap();
    } catch (const rh::HostError&) {
        // Refused with the owner-facing reason: what must happen to a bad record.
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rh::InputRules::unicodeChunks(text);
    const rh::protocol::ReadMessage read = rh::protocol::read(text);
    if (read.damaged && read.value.is_discarded()) __builtin_trap();
    if (!read.value.is_discarded()) read.value.dump();  // throws on a string that is not UTF-8
    if (const auto record = rh::Credentials::fromJSON(std::string(text))) {
        try {
            record->validate();
            // A record that validates is written back as it was read.
            if (rh::Credentials::fromJSON(record->toJSON()) != record) __builtin_trap();
        } catch (const rh::HostError&) {
        }
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
        rh::FrameWire::sequence(&parsed);
        checkInput(parsed);
    }
    // The parsed members completed into an input message of each kind, so that every kind's
    // rules see them; the raw bytes, UTF-8 or not, stand in for a missing text.
    for (const char* kind : {"move", "click", "scroll", "text", "key"}) {
        nlohmann::json message = parsed.is_object() ? parsed : nlohmann::json::object();
        message["type"] = "input";
        message["kind"] = kind;
        if (!message.contains("text")) message["text"] = std::string(text);
        checkInput(message);
    }
    return 0;
}
