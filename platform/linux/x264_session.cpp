#include "platform/linux/x264_session.h"

// x264.h needs the fixed-width integer types declared before it.
#include <cstdint>
// clang-format off
#include <x264.h>
// clang-format on
#include <libyuv/convert_from_argb.h>

#include <limits>
#include <map>
#include <optional>
#include <span>

namespace rh {

namespace {

// The speed/quality trade-off: real-time screen content on a small machine, where a frame must
// be ready well within the capture interval.
constexpr const char* preset = "veryfast";

constexpr int sliceType = 1;
constexpr int idrSliceType = 5;
constexpr int spsType = 7;
constexpr int ppsType = 8;

struct EncoderClose {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using Encoder = std::unique_ptr<x264_t, EncoderClose>;

// An I420 input picture with planes allocated by x264 and released with it.
class InputPicture {
public:
    InputPicture() { x264_picture_init(&picture_); }
    ~InputPicture() {
        if (allocated_) x264_picture_clean(&picture_);
    }
    InputPicture(const InputPicture&) = delete;
    InputPicture& operator=(const InputPicture&) = delete;

    bool allocate(int width, int height) {
        allocated_ = x264_picture_alloc(&picture_, X264_CSP_I420, width, height) == 0;
        return allocated_;
    }
    x264_picture_t& get() { return picture_; }

private:
    x264_picture_t picture_;
    bool allocated_ = false;
};

// What the owner asked for; turned into x264 parameters when the session is prepared.
struct Settings {
    bool realTime = false;
    bool allowFrameReordering = true;
    bool baseline = false;
    std::optional<int> bitRateKbps;
    std::optional<int> frameRate;
    std::optional<int> maxKeyFrameInterval;
};

std::optional<int> positiveInt(const PropertyValue& value) {
    const auto* number = std::get_if<std::int64_t>(&value);
    if (number == nullptr || *number <= 0 || *number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*number);
}

// The NAL unit inside one x264 output unit: without Annex B, x264 writes the unit's length in
// the four bytes where a start code would be.
std::span<const std::uint8_t> nalBody(const x264_nal_t& nal) {
    if (nal.i_payload <= 4) return {};
    return {nal.p_payload + 4, static_cast<std::size_t>(nal.i_payload - 4)};
}

// The AVC decoder configuration record (ISO/IEC 14496-15) for one SPS and one PPS, with 4-byte
// NAL lengths. Baseline needs none of the extension fields of the High profiles.
std::optional<std::vector<std::uint8_t>> decoderConfiguration(std::span<const std::uint8_t> sps,
                                                              std::span<const std::uint8_t> pps) {
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) return std::nullopt;
    std::vector<std::uint8_t> record = {
        1,       // configurationVersion
        sps[1],  // AVCProfileIndication
        sps[2],  // profile_compatibility
        sps[3],  // AVCLevelIndication
        0xFF,    // 6 reserved bits, lengthSizeMinusOne = 3
        0xE1,    // 3 reserved bits, numOfSequenceParameterSets = 1
    };
    const auto appendUnit = [&record](std::span<const std::uint8_t> unit) {
        record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        record.push_back(static_cast<std::uint8_t>(unit.size()));
        record.insert(record.end(), unit.begin(), unit.end());
    };
    appendUnit(sps);
    record.push_back(1);  // numOfPictureParameterSets
    appendUnit(pps);
    return record;
}

class X264Session final : public CompressionSession {
public:
    X264Session(int width, int height) : width_(width), height_(height) {}
    ~X264Session() override { invalidate(); }

    int setProperty(CompressionProperty key, const PropertyValue& value) override {
        if (invalidated_) return CompressionStatus::invalidated;
        if (encoder_) return CompressionStatus::notReady;  // x264 takes its settings when opened
        switch (key) {
            case CompressionProperty::realTime:
            case CompressionProperty::allowFrameReordering: {
                const auto* flag = std::get_if<bool>(&value);
                if (flag == nullptr) return CompressionStatus::invalidArgument;
                (key == CompressionProperty::realTime ? settings_.realTime : settings_.allowFrameReordering) =
                    *flag;
                return CompressionStatus::ok;
            }
            case CompressionProperty::profileLevel: {
                const auto* level = std::get_if<ProfileLevel>(&value);
                if (level == nullptr || *level != ProfileLevel::h264BaselineAutoLevel) {
                    return CompressionStatus::invalidArgument;
                }
                settings_.baseline = true;
                return CompressionStatus::ok;
            }
            case CompressionProperty::averageBitRate: {
                const auto bitsPerSecond = positiveInt(value);
                if (!bitsPerSecond || *bitsPerSecond < 1000) return CompressionStatus::invalidArgument;
                settings_.bitRateKbps = (*bitsPerSecond + 500) / 1000;
                return CompressionStatus::ok;
            }
            case CompressionProperty::expectedFrameRate:
            case CompressionProperty::maxKeyFrameInterval: {
                const auto number = positiveInt(value);
                if (!number) return CompressionStatus::invalidArgument;
                (key == CompressionProperty::expectedFrameRate ? settings_.frameRate
                                                               : settings_.maxKeyFrameInterval) = *number;
                return CompressionStatus::ok;
            }
        }
        return CompressionStatus::invalidArgument;
    }

    int prepare() override {
        if (invalidated_) return CompressionStatus::invalidated;
        if (encoder_) return CompressionStatus::notReady;
        x264_param_t param;
        // zerolatency: no lookahead, no B-frames, no frame threads, so each frame comes out of
        // the call that submitted it.
        if (x264_param_default_preset(&param, preset, settings_.realTime ? "zerolatency" : nullptr) < 0) {
            return CompressionStatus::encoderFailed;
        }
        param.i_width = width_;
        param.i_height = height_;
        param.i_csp = X264_CSP_I420;
        param.i_log_level = X264_LOG_NONE;
        param.b_annexb = 0;          // 4-byte big-endian lengths instead of start codes
        param.b_repeat_headers = 0;  // SPS and PPS go out of band, in the configuration record
        param.b_aud = 0;
        // Rate control follows the expected frame rate, not the capture's uneven time stamps.
        param.b_vfr_input = 0;
        if (!settings_.allowFrameReordering) param.i_bframe = 0;
        if (settings_.bitRateKbps) {
            param.rc.i_rc_method = X264_RC_ABR;
            param.rc.i_bitrate = *settings_.bitRateKbps;
            // A one-second buffer at the average rate bounds every frame, key frames included,
            // far below the largest access unit a video packet can carry.
            param.rc.i_vbv_max_bitrate = *settings_.bitRateKbps;
            param.rc.i_vbv_buffer_size = *settings_.bitRateKbps;
        }
        if (settings_.frameRate) {
            param.i_fps_num = static_cast<std::uint32_t>(*settings_.frameRate);
            param.i_fps_den = 1;
        }
        if (settings_.maxKeyFrameInterval) param.i_keyint_max = *settings_.maxKeyFrameInterval;
        if (settings_.baseline && x264_param_apply_profile(&param, "baseline") < 0) {
            return CompressionStatus::invalidArgument;
        }

        Encoder encoder(x264_encoder_open(&param));
        if (!encoder) return CompressionStatus::encoderFailed;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder.get(), &nals, &count) < 0) return CompressionStatus::encoderFailed;
        std::span<const std::uint8_t> sps, pps;
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type == spsType) sps = nalBody(nals[i]);
            if (nals[i].i_type == ppsType) pps = nalBody(nals[i]);
        }
        auto record = decoderConfiguration(sps, pps);
        if (!record) return CompressionStatus::encoderFailed;
        if (!picture_.allocate(width_, height_)) return CompressionStatus::encoderFailed;
        format_ = SampleFormat{std::move(*record), width_, height_};
        encoder_ = std::move(encoder);
        return CompressionStatus::ok;
    }

    int encodeFrame(std::shared_ptr<const PixelBuffer> picture, double /*presentationTime*/,
                    bool forceKeyFrame, OutputHandler handler) override {
        if (invalidated_) return CompressionStatus::invalidated;
        if (!encoder_) return CompressionStatus::notReady;
        if (!picture || picture->width != width_ || picture->height != height_ ||
            picture->stride < width_ * 4 ||
            picture->bytes.size() <
                static_cast<std::size_t>(picture->stride) * static_cast<std::size_t>(height_ - 1) +
                    static_cast<std::size_t>(width_) * 4) {
            return CompressionStatus::invalidArgument;
        }
        x264_picture_t& input = picture_.get();
        // PixelBuffer's B, G, R, X bytes are libyuv's "ARGB" (named as a little-endian word).
        if (libyuv::ARGBToI420(picture->bytes.data(), picture->stride, input.img.plane[0],
                               input.img.i_stride[0], input.img.plane[1], input.img.i_stride[1],
                               input.img.plane[2], input.img.i_stride[2], width_, height_) != 0) {
            return CompressionStatus::invalidArgument;
        }
        input.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // Frames are numbered here: with the frame rate fixed, x264 only needs an increasing
        // stamp to pair each output with its submission.
        input.i_pts = nextFrame_++;
        pending_.emplace(input.i_pts, std::move(handler));

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t output;
        const int size = x264_encoder_encode(encoder_.get(), &nals, &count, &input, &output);
        if (size < 0) {
            pending_.erase(input.i_pts);
            return CompressionStatus::encoderFailed;
        }
        if (size > 0) deliver(nals, count, output);
        return CompressionStatus::ok;
    }

    int completeFrames() override {
        if (invalidated_) return CompressionStatus::invalidated;
        if (!encoder_) return CompressionStatus::notReady;
        int status = CompressionStatus::ok;
        while (x264_encoder_delayed_frames(encoder_.get()) > 0) {
            x264_nal_t* nals = nullptr;
            int count = 0;
            x264_picture_t output;
            const int size = x264_encoder_encode(encoder_.get(), &nals, &count, nullptr, &output);
            if (size < 0) {
                status = CompressionStatus::encoderFailed;
                break;
            }
            if (size > 0) deliver(nals, count, output);
        }
        // A frame the encoder swallowed still gets its one report.
        finishPending(status == CompressionStatus::ok ? CompressionStatus::noOutput : status);
        return status;
    }

    void invalidate() override {
        if (invalidated_) return;
        invalidated_ = true;
        encoder_.reset();
        finishPending(CompressionStatus::invalidated);
    }

private:
    void deliver(const x264_nal_t* nals, int count, const x264_picture_t& output) {
        const auto found = pending_.find(output.i_pts);
        if (found == pending_.end()) return;
        OutputHandler handler = std::move(found->second);
        pending_.erase(found);

        auto sample = std::make_shared<CompressedSample>();
        sample->format = format_;
        sample->notSync = output.b_keyframe == 0;
        // Only the slices go out: parameter sets are in the configuration record, and x264's
        // own SEI (its version and options) means nothing to a decoder.
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != sliceType && nals[i].i_type != idrSliceType) continue;
            sample->data.insert(sample->data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
        handler(CompressionStatus::ok, 0, std::move(sample));
    }

    void finishPending(int status) {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [frame, handler] : pending) handler(status, 0, nullptr);
    }

    const int width_;
    const int height_;
    Settings settings_;
    Encoder encoder_;
    InputPicture picture_;
    std::optional<SampleFormat> format_;
    std::int64_t nextFrame_ = 0;
    std::map<std::int64_t, OutputHandler> pending_;
    bool invalidated_ = false;
};

}  // namespace

CompressionSessionFactory::Created X264SessionFactory::create(int width, int height,
                                                              SourcePixelFormat format) {
    // 4:2:0 needs even sides; the largest side keeps the byte sizes far from overflow.
    constexpr int largestSide = 16384;
    if (format != SourcePixelFormat::bgra32 || width < 2 || height < 2 || width > largestSide ||
        height > largestSide || width % 2 != 0 || height % 2 != 0) {
        return {CompressionStatus::invalidArgument, nullptr};
    }
    return {CompressionStatus::ok, std::make_unique<X264Session>(width, height)};
}

}  // namespace rh
