#include "platform/linux/codec/x264_session.h"

// x264.h needs the fixed-width integer types declared before it.
#include <cstdint>
// clang-format off
#include <x264.h>
// clang-format on
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/picture/block_grid.h"
#include "platform/linux/codec/rate_control.h"

namespace rh {

namespace {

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
    bool allocated() const { return allocated_; }
    x264_picture_t& get() { return picture_; }

private:
    x264_picture_t picture_;
    bool allocated_ = false;
};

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
    X264Session(const CompressionSettings& settings, const X264Tuning& tuning)
        : width_(settings.width),
          height_(settings.height),
          tuning_(tuning),
          settings_(settings),
          grid_(settings.width, settings.height) {}

    // Opens the encoder with the settings; the refusal when x264 takes them not.
    std::optional<CompressionSessionFactory::Refusal> open() {
        using Refusal = CompressionSessionFactory::Refusal;
        // A zero leaves the setting to x264.
        if (settings_.averageBitRate < 0 || (settings_.averageBitRate > 0 && settings_.averageBitRate < 1000) ||
            settings_.averageBitRate > 1'000'000'000 || settings_.expectedFrameRate < 0 ||
            settings_.maxKeyFrameInterval < 0) {
            return Refusal::unsupportedSettings;
        }
        const int bitRateKbps = static_cast<int>((settings_.averageBitRate + 500) / 1000);
        x264_param_t param;
        // zerolatency: no lookahead, no B-frames, no frame threads, so each frame comes out of
        // the call that submitted it.
        if (x264_param_default_preset(&param, tuning_.preset.c_str(),
                                      settings_.realTime ? "zerolatency" : nullptr) < 0) {
            return Refusal::notReady;
        }
        for (const auto& [name, value] : tuning_.options) {
            if (x264_param_parse(&param, name.c_str(), value.c_str()) != 0) return Refusal::unsupportedSettings;
        }
        param.i_width = width_;
        param.i_height = height_;
        param.i_csp = X264_CSP_I420;
        param.i_log_level = X264_LOG_NONE;
        param.b_annexb = 0;          // 4-byte big-endian lengths instead of start codes
        param.b_repeat_headers = 0;  // SPS and PPS go out of band, in the configuration record
        param.b_aud = 0;
        param.i_threads = std::max(1, tuning_.threads);
        param.b_sliced_threads = param.i_threads > 1;
        // Rate control follows the expected frame rate, not the capture's uneven time stamps.
        param.b_vfr_input = 0;
        // The grid of changed blocks is the grid of macroblocks: x264 skips its analysis of the
        // ones we say did not change (when its reference is as fine as the frame's quantizer).
        param.analyse.b_mb_info = 1;
        if (!settings_.allowFrameReordering) param.i_bframe = 0;
        bitRateKbps_ = bitRateKbps;
        if (bitRateKbps > 0 && tuning_.quantizerPerFrame) {
            // Each frame gets the quantizer that keeps the stream to the average (RateControl):
            // x264's own control would first analyse every frame at a quarter of its size, which
            // costs a third of an encode on screen content.
            param.rc.i_rc_method = X264_RC_CQP;
            // x264 bounds every quantizer of a constant-quantizer stream to the constant's I and B
            // frame offsets (23 to 29 by default): the widest factors it takes open 11 to 51 around
            // 31, from the finest refinement to H.264's coarsest. A stitchable stream keeps the
            // parameter sets of x264's own control, whatever the constant.
            param.rc.i_qp_constant = 31;
            param.rc.f_ip_factor = 100;
            param.rc.f_pb_factor = 100;
            param.b_stitchable = 1;
            control_.emplace(bitRateKbps * 1000, frameRate());
        } else if (bitRateKbps > 0) {
            param.rc.i_rc_method = X264_RC_ABR;
            param.rc.i_bitrate = bitRateKbps;
            // A one-second buffer at the average rate bounds every frame, key frames included,
            // far below the largest access unit a video packet can carry.
            param.rc.i_vbv_max_bitrate = bitRateKbps;
            param.rc.i_vbv_buffer_size = bitRateKbps;
        }
        if (settings_.expectedFrameRate > 0) {
            param.i_fps_num = static_cast<std::uint32_t>(settings_.expectedFrameRate);
            param.i_fps_den = 1;
        }
        // Key frames are placed here, so that the rate control knows which frame is one.
        param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        param.i_scenecut_threshold = 0;
        keyInterval_ = settings_.maxKeyFrameInterval;
        if (settings_.baseline && x264_param_apply_profile(&param, "baseline") < 0) {
            return Refusal::unsupportedSettings;
        }

        Encoder encoder(x264_encoder_open(&param));
        if (!encoder) return Refusal::notReady;
        auto record = configurationOf(encoder);
        if (!record) return Refusal::notReady;
        format_ = SampleFormat{std::move(*record), width_, height_};
        encoder_ = std::move(encoder);
        param_ = param;
        return std::nullopt;
    }

    EncodeResult encode(const PixelBuffer& picture, double presentationTime, bool forceKeyFrame) override {
        if (picture.width != width_ || picture.height != height_ || !picture.wellFormed()) {
            return EncodeError{"the picture does not fit the session"};
        }
        // A picture that follows the previous one and says where it differs changed there only:
        // x264 skips the rest.
        grid_.clear();
        const bool follows = picture.serial != 0 && picture.serial == encoded_ + 1;
        if (follows) {
            for (const PixelRect& part : picture.changed) grid_.mark(part);
        } else {
            grid_.markAll();
        }
        encoded_ = picture.serial;
        // Our planes keep the previous BGRX picture: what follows it is converted where it
        // differs only.
        const bool inPlanes = follows && converted_ != 0 && picture.serial == converted_ + 1;
        auto image = imageOf(picture, inPlanes ? grid_.rectangles() : whole());
        if (auto* error = std::get_if<EncodeError>(&image)) return std::move(*error);

        const bool keyFrame =
            forceKeyFrame || nextFrame_ == 0 || (keyInterval_ > 0 && sinceKey_ >= keyInterval_);
        const int changed = keyFrame ? grid_.columns() * grid_.rows() : grid_.markedCount();
        std::optional<int> quantizer;
        if (control_) quantizer = control_->quantizer(presentationTime, changed, keyFrame);
        return submit(std::get<x264_image_t>(image), keyFrame, quantizer);
    }

    void setRate(std::int64_t bitsPerSecond, double framesPerSecond) override {
        if (!encoder_ || bitRateKbps_ <= 0 || bitsPerSecond < 1000 || !(framesPerSecond > 0)) return;
        bitRateKbps_ = static_cast<int>(std::min<std::int64_t>((bitsPerSecond + 500) / 1000, 1'000'000));
        // Under the rate the stream was made for, the path is what limits it: half a second of
        // the rate at once is all a frame may take, or it waits that long in the path's queue.
        const double depth = bitsPerSecond < settings_.averageBitRate ? 0.5 : 1;
        if (control_) {
            control_->setRate(bitRateKbps_ * 1000, framesPerSecond, depth);
            return;
        }
        // x264's own control shares the rate among the frames of its fixed frame rate: at fewer
        // frames a second each gets its share of a rate scaled up as much, so that the stream
        // keeps to the average, and the buffer bounds them alike.
        const double scale = std::max(1.0, frameRate() / framesPerSecond);
        const int kbps = static_cast<int>(std::min(1e6, bitRateKbps_ * scale));
        x264_param_t param = param_;
        param.rc.i_bitrate = kbps;
        param.rc.i_vbv_max_bitrate = kbps;
        param.rc.i_vbv_buffer_size = static_cast<int>(kbps * depth);
        if (x264_encoder_reconfig(encoder_.get(), &param) == 0) param_ = param;
    }

    EncodeResult refine(const PixelBuffer& picture, double presentationTime) override {
        if (picture.width != width_ || picture.height != height_ || !picture.wellFormed()) {
            return EncodeError{"the picture does not fit the session"};
        }
        if (!refinable()) return EncodeError{"nothing to refine"};
        // Our planes hold the picture when it is the numbered one converted last.
        const bool inPlanes = picture.serial != 0 && picture.serial == converted_;
        auto image = imageOf(picture, inPlanes ? std::vector<PixelRect>{} : whole());
        if (auto* error = std::get_if<EncodeError>(&image)) return std::move(*error);
        // One step finer than the coarsest macroblocks, for all those coarser than the step,
        // coarsest first, as many as the rate allows.
        const int target = refinementTarget();
        std::vector<int> coarse;
        for (std::size_t block = 0; block < coded_.size(); ++block) {
            if (coded_[block] > target) coarse.push_back(static_cast<int>(block));
        }
        std::stable_sort(coarse.begin(), coarse.end(), [this](int a, int b) {
            return coded_[static_cast<std::size_t>(a)] > coded_[static_cast<std::size_t>(b)];
        });
        const int count =
            control_->refinementBlocks(presentationTime, target, static_cast<int>(coarse.size()));
        grid_.clear();
        for (int i = 0; i < count; ++i) {
            const int block = coarse[static_cast<std::size_t>(i)];
            grid_.mark({(block % grid_.columns()) * BlockGrid::block,
                        (block / grid_.columns()) * BlockGrid::block, BlockGrid::block, BlockGrid::block});
        }
        // The macroblocks not marked go to x264 as unchanged: it skips them outright where the frame
        // before analysed them at this quantizer or finer, and finds them unchanged otherwise.
        return submit(std::get<x264_image_t>(image), false, target);
    }

    bool refinable() const override {
        return control_ && std::any_of(coded_.begin(), coded_.end(), [](int q) { return q > finest; });
    }

    bool refinementFits(double presentationTime) const override {
        return refinable() && control_->refinementFits(presentationTime, refinementTarget());
    }

private:
    // Finer than this, a screen's picture is near-lossless (48 dB of PSNR on text and more):
    // refinement stops here. The finest quantizer the session's stream can give.
    static constexpr int finest = 11;
    // Each refinement frame halves the quantizer step of what it codes.
    static constexpr int refinementStep = 6;

    // The quantizer of the next refinement frame: one step finer than the coarsest macroblocks.
    int refinementTarget() const {
        return std::max(finest, *std::max_element(coded_.begin(), coded_.end()) - refinementStep);
    }

    // x264's view of an I420 picture's own planes.
    static x264_image_t planesOf(const PixelBuffer& picture) {
        x264_image_t image{};
        image.i_csp = X264_CSP_I420;
        image.i_plane = 3;
        for (int plane = 0; plane < 3; ++plane) {
            // x264 only reads its input, through a non-const pointer.
            image.plane[plane] =
                const_cast<std::uint8_t*>(picture.pixels().data()) + picture.planeOffset(plane);
            image.i_stride[plane] = plane == 0 ? picture.stride : picture.chromaStride();
        }
        return image;
    }

    int frameRate() const { return settings_.expectedFrameRate > 0 ? settings_.expectedFrameRate : 15; }

    // The decoder configuration record of an open encoder's parameter sets.
    static std::optional<std::vector<std::uint8_t>> configurationOf(const Encoder& encoder) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder.get(), &nals, &count) < 0) return std::nullopt;
        std::span<const std::uint8_t> sps, pps;
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type == spsType) sps = nalBody(nals[i]);
            if (nals[i].i_type == ppsType) pps = nalBody(nals[i]);
        }
        return decoderConfiguration(sps, pps);
    }

    // Content that costs more than the rate even at the coarsest quantizer (scaled text that
    // scrolls by fractions of a pixel, noise) goes to x264's own rate control, which may go on
    // coarser than H.264's quantizers by weighing bits ever more in its decisions. A new encoder
    // takes over, with the same parameter sets (x264 writes the same ones for both controls), and
    // begins with a key frame; where they would differ the stream stays as it is.
    void handOverTheRate() {
        x264_param_t param = param_;
        x264_param_t defaults;
        x264_param_default(&defaults);
        param.rc.f_ip_factor = defaults.rc.f_ip_factor;
        param.rc.f_pb_factor = defaults.rc.f_pb_factor;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = bitRateKbps_;
        param.rc.i_vbv_max_bitrate = bitRateKbps_;
        param.rc.i_vbv_buffer_size = bitRateKbps_;
        Encoder encoder(x264_encoder_open(&param));
        if (!encoder || configurationOf(encoder) != format_->decoderConfiguration) {
            rateStaysHere_ = true;  // the same parameters would give the same answer next time
            return;
        }
        encoder_ = std::move(encoder);
        param_ = param;
        control_.reset();
    }

    // Converts `parts` (block-aligned) of `picture` into the input planes. PixelBuffer's B, G, R,
    // X bytes are libyuv's "ARGB" (named as a little-endian word).
    std::vector<PixelRect> whole() const { return {{0, 0, width_, height_}}; }

    // The picture as x264 reads it: its own planes when it is I420 (our copy is then no longer
    // the previous picture), otherwise ours, converted from it in `parts` (none when they hold it
    // already); allocated for the first BGRX picture, as an encoder fed I420 needs none.
    std::variant<x264_image_t, EncodeError> imageOf(const PixelBuffer& picture,
                                                    const std::vector<PixelRect>& parts) {
        if (picture.format == PixelFormat::i420) {
            converted_ = 0;
            return planesOf(picture);
        }
        if (!picture_.allocated() && !picture_.allocate(width_, height_)) {
            return EncodeError{"the encoder's planes could not be allocated"};
        }
        converted_ = picture.serial;
        if (!convert(picture, parts)) return EncodeError{"the picture could not be converted"};
        return picture_.get().img;
    }

    bool convert(const PixelBuffer& picture, const std::vector<PixelRect>& parts) {
        x264_image_t& planes = picture_.get().img;
        for (const PixelRect& part : parts) {
            // Block-aligned, and the picture's sides are even: every corner is even, as 4:2:0 needs.
            const std::uint8_t* source = picture.pixels().data() +
                                         static_cast<std::ptrdiff_t>(part.y) * picture.stride +
                                         static_cast<std::ptrdiff_t>(part.x) * 4;
            const auto at = [&](int plane, int x, int y) {
                return planes.plane[plane] + static_cast<std::ptrdiff_t>(y) * planes.i_stride[plane] + x;
            };
            if (libyuv::ARGBToI420(source, picture.stride, at(0, part.x, part.y), planes.i_stride[0],
                                   at(1, part.x / 2, part.y / 2), planes.i_stride[1],
                                   at(2, part.x / 2, part.y / 2), planes.i_stride[2], part.width,
                                   part.height) != 0) {
                return false;
            }
        }
        return true;
    }

    // Encodes the input planes. A frame larger than a video packet can carry is not handed out:
    // the same picture is encoded again as a key frame, coarser, until it fits.
    EncodeResult submit(const x264_image_t& image, bool keyFrame, std::optional<int> quantizer) {
        for (;;) {
            x264_picture_t input;
            x264_picture_init(&input);
            input.img = image;
            input.i_type = keyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
            input.i_qpplus1 = quantizer ? *quantizer + 1 : X264_QP_AUTO;
            input.i_pts = nextFrame_++;
            // The macroblocks the picture did not change, in x264's order (row by row): a key
            // frame codes every one anew.
            unchanged_.clear();
            for (int row = 0; row < grid_.rows(); ++row) {
                for (int column = 0; column < grid_.columns(); ++column) {
                    const bool same = !keyFrame && !grid_.marked(column, row);
                    unchanged_.push_back(same ? X264_MBINFO_CONSTANT : 0);
                }
            }
            input.prop.mb_info = unchanged_.data();
            input.prop.mb_info_free = nullptr;  // ours, and the encode is over when the call returns

            x264_nal_t* nals = nullptr;
            int count = 0;
            x264_picture_t output;
            const int size = x264_encoder_encode(encoder_.get(), &nals, &count, &input, &output);
            if (size < 0) return EncodeError{"x264 refused the frame"};
            // Without the real-time setting x264 may hold frames back; none is handed out late.
            if (size == 0) return EncodeError{"x264 dropped the frame"};
            if (static_cast<std::size_t>(size) > largestUnit && quantizer &&
                *quantizer < RateControl::highest) {
                control_->encoded(static_cast<std::size_t>(size), false);
                keyFrame = true;
                quantizer = std::min(RateControl::highest, *quantizer + 6);
                continue;
            }
            if (control_) {
                control_->encoded(static_cast<std::size_t>(size));
                saturatedFrames_ = control_->saturated() ? saturatedFrames_ + 1 : 0;
            }
            EncodedFrame frame = deliver(nals, count, output);
            record(frame.keyFrame, quantizer);
            // A second of frames that the coarsest quantizer could not bring down to the rate, or
            // fewer that cost far more than it.
            if (control_ && !rateStaysHere_ &&
                (saturatedFrames_ >= frameRate() || control_->overrun())) {
                handOverTheRate();
            }
            return frame;
        }
    }

    // The quantizer each macroblock of the frame just encoded was coded at last: the frame's for
    // what it coded (all of a key frame), the one before for what it skipped. Without a quantizer
    // of ours nothing is known, and nothing is refined.
    void record(bool keyFrame, std::optional<int> quantizer) {
        coded_.resize(static_cast<std::size_t>(grid_.columns()) * grid_.rows(), 0);
        const int q = quantizer.value_or(0);
        for (int row = 0; row < grid_.rows(); ++row) {
            for (int column = 0; column < grid_.columns(); ++column) {
                if (!quantizer || keyFrame || grid_.marked(column, row)) {
                    coded_[static_cast<std::size_t>(row) * grid_.columns() + column] = q;
                }
            }
        }
    }

    // The frame x264 wrote: its slices are copied once, behind the headroom, into the buffer the
    // owner sends.
    EncodedFrame deliver(const x264_nal_t* nals, int count, const x264_picture_t& output) {
        sinceKey_ = output.b_keyframe ? 1 : sinceKey_ + 1;
        EncodedFrame frame;
        frame.format = format_;
        frame.keyFrame = output.b_keyframe != 0;
        frame.headroom = settings_.headroom;
        // Only the slices go out: parameter sets are in the configuration record, and x264's
        // own SEI (its version and options) means nothing to a decoder.
        const auto slice = [](const x264_nal_t& nal) {
            return nal.i_type == sliceType || nal.i_type == idrSliceType;
        };
        std::size_t size = frame.headroom;
        for (int i = 0; i < count; ++i) {
            if (slice(nals[i])) size += static_cast<std::size_t>(nals[i].i_payload);
        }
        frame.bytes.resize(size);
        char* out = frame.bytes.data() + frame.headroom;
        for (int i = 0; i < count; ++i) {
            if (!slice(nals[i])) continue;
            std::memcpy(out, nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload));
            out += nals[i].i_payload;
        }
        return frame;
    }

    // Well below the largest access unit a video packet carries (524279 bytes): what x264 adds
    // around the slices stays out of the sample.
    static constexpr std::size_t largestUnit = 480000;

    const int width_;
    const int height_;
    const X264Tuning tuning_;
    const CompressionSettings settings_;
    Encoder encoder_;
    InputPicture picture_;  // the planes BGRX pictures are converted into
    BlockGrid grid_;
    std::vector<std::uint8_t> unchanged_;  // x264's flags per macroblock for the frame being encoded
    std::vector<int> coded_;               // per macroblock, the quantizer it was coded at last
    std::uint64_t converted_ = 0;         // the serial of the picture in the input planes, 0: none
    std::uint64_t encoded_ = 0;           // the serial of the picture encoded last
    std::optional<RateControl> control_;  // none: x264's own rate control
    int saturatedFrames_ = 0;             // in a row
    bool rateStaysHere_ = false;          // x264's control would have changed the parameter sets
    x264_param_t param_{};
    int bitRateKbps_ = 0;
    int keyInterval_ = 0;
    int sinceKey_ = 0;  // frames since the last key frame, counting it
    std::optional<SampleFormat> format_;
    std::int64_t nextFrame_ = 0;
};

}  // namespace

X264SessionFactory::X264SessionFactory(X264Tuning tuning) : tuning_(std::move(tuning)) {}

CompressionSessionFactory::Created X264SessionFactory::create(const CompressionSettings& settings) {
    // 4:2:0 needs even sides; the largest side keeps the byte sizes far from overflow.
    constexpr int largestSide = 16384;
    if (settings.width < 2 || settings.height < 2 || settings.width > largestSide ||
        settings.height > largestSide || settings.width % 2 != 0 || settings.height % 2 != 0) {
        return Refusal::unavailable;
    }
    auto session = std::make_unique<X264Session>(settings, tuning_);
    if (const auto refused = session->open()) return *refused;
    return std::unique_ptr<CompressionSession>(std::move(session));
}

}  // namespace rh
