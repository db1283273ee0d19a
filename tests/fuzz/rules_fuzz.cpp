// Feeds arbitrary bytes to the checks that read what a controller or the encoder sends: the
// access unit check, the "frame-ack" sequence number and the input message rules.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "input/input_rules.h"
#include "video/frame_wire.h"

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

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rh::InputRules::unicodeChunks(text);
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
