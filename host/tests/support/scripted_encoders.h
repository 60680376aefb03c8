// Encoders whose behaviour a test writes down: which encoders the catalog offers for each kind,
// which set-up step fails, whether the transform is asynchronous, and what it outputs. Every
// call a transform receives is recorded in order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/src/encoder_transform.h"

namespace lumenvale::host::testing {

using platform::MediaError;

// What happens to one transform, shared between the test and the transform.
struct TransformScript {
    std::optional<std::u16string> name;
    bool async = false;
    std::optional<MediaError> activate_failure;
    std::optional<MediaError> output_type_failure;
    std::optional<MediaError> input_type_failure;
    std::optional<MediaError> input_failure;
    // For a synchronous transform: how many inputs it takes before answering "not accepting".
    int inputs_before_full = 1000;
    // Outputs handed out by process_output, in order: an access unit, or an error code.
    std::deque<std::variant<platform::OutputSample, std::uint32_t>> outputs;
    // When set, every input of a synchronous transform makes one access unit at once: an H.264
    // IDR picture with its parameter sets for the first input and after a forced keyframe, a
    // predicted picture otherwise.
    bool auto_output = false;
    // Runs at every input (a test's encoder that takes time moves its clock here).
    std::function<void()> on_input;
    // The latest input's bytes.
    base::Bytes last_input;
    // Events of an asynchronous transform, in order.
    std::deque<std::uint32_t> events;
    // The sequence header of the current output type.
    std::optional<base::Bytes> sequence_header;

    // What the transform received.
    std::vector<std::string> calls;
    std::map<platform::CodecSetting, std::uint32_t> settings;
    std::optional<platform::MediaType> output_type;
    std::optional<platform::MediaType> input_type;
    std::vector<std::int64_t> input_times;
    // The first byte (the top-left luma sample) of every input, in order.
    std::vector<std::uint8_t> input_first_bytes;
    int shutdown_objects = 0;
};

class ScriptedTransform final : public platform::EncoderTransform,
                                public platform::CodecApi,
                                public platform::TransformEvents {
  public:
    explicit ScriptedTransform(std::shared_ptr<TransformScript> script) : s_(std::move(script)) {}

    std::expected<std::optional<bool>, MediaError> async_attribute() override {
        return std::optional<bool>(s_->async);
    }
    std::expected<void, MediaError> unlock_async() override {
        s_->calls.push_back("unlock");
        return {};
    }
    platform::TransformEvents* events() override { return s_->async ? this : nullptr; }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_ids() override {
        return std::nullopt;
    }
    platform::CodecApi* codec_api() override { return this; }
    std::expected<void, MediaError> set_value(platform::CodecSetting setting,
                                              std::uint32_t value) override {
        s_->settings[setting] = value;
        if (setting == platform::CodecSetting::force_key_frame) {
            s_->calls.push_back("force");
            idr_next_ = true;
        }
        return {};
    }
    std::expected<void, MediaError> set_output_type(std::uint32_t,
                                                    const platform::MediaType& type) override {
        s_->calls.push_back("output type");
        if (s_->output_type_failure) return std::unexpected(*s_->output_type_failure);
        s_->output_type = type;
        return {};
    }
    std::expected<void, MediaError> set_input_type(std::uint32_t,
                                                   const platform::MediaType& type) override {
        s_->calls.push_back("input type");
        if (s_->input_type_failure) return std::unexpected(*s_->input_type_failure);
        s_->input_type = type;
        return {};
    }
    std::expected<platform::OutputStreamInfo, MediaError> output_stream_info(
        std::uint32_t) override {
        return platform::OutputStreamInfo{platform::output_stream_flags::provides_samples, 0};
    }
    std::expected<void, MediaError> process_message(std::uint32_t message) override {
        s_->calls.push_back("message " + std::to_string(message));
        return {};
    }
    std::expected<void, MediaError> process_input(std::uint32_t, base::ByteView nv12,
                                                  std::int64_t time, std::int64_t) override {
        if (s_->input_failure) return std::unexpected(*s_->input_failure);
        if (!s_->async && held_ >= s_->inputs_before_full) {
            s_->calls.push_back("input refused");
            return std::unexpected(MediaError::from_code(platform::media_code::not_accepting));
        }
        ++held_;
        if (s_->on_input) s_->on_input();
        s_->calls.push_back("input");
        s_->input_times.push_back(time);
        if (!nv12.empty()) s_->input_first_bytes.push_back(nv12[0]);
        s_->last_input.assign(nv12.begin(), nv12.end());
        if (s_->auto_output) {
            base::Bytes unit = idr_next_ ? base::Bytes{0, 0,    0,    1, 0x67, 0x42, 0, 0,    0,
                                                       1, 0x68, 0xCE, 0, 0,    0,    1, 0x65, 0x88}
                                         : base::Bytes{0, 0, 0, 1, 0x41, 0x9A};
            idr_next_ = false;
            s_->outputs.push_back(platform::OutputSample{unit, time});
        }
        return {};
    }
    std::expected<std::optional<platform::OutputSample>, MediaError> process_output(
        std::uint32_t, base::Bytes*) override {
        s_->calls.push_back("output");
        if (s_->outputs.empty())
            return std::unexpected(MediaError::from_code(platform::media_code::need_more_input));
        auto next = std::move(s_->outputs.front());
        s_->outputs.pop_front();
        if (auto* code = std::get_if<std::uint32_t>(&next))
            return std::unexpected(MediaError::from_code(*code));
        held_ = 0;
        return std::optional<platform::OutputSample>(std::get<platform::OutputSample>(next));
    }
    std::expected<platform::MediaType, MediaError> output_available_type(std::uint32_t,
                                                                         std::uint32_t) override {
        s_->calls.push_back("available type");
        return *s_->output_type;
    }
    std::expected<platform::MediaType, MediaError> current_output_type(std::uint32_t) override {
        s_->calls.push_back("current type");
        platform::MediaType type = *s_->output_type;
        type.sequence_header = s_->sequence_header;
        return type;
    }
    void shutdown() override { s_->calls.push_back("shutdown"); }

    std::expected<std::optional<std::uint32_t>, MediaError> get_event() override {
        if (s_->events.empty()) return std::optional<std::uint32_t>();
        auto event = s_->events.front();
        s_->events.pop_front();
        return std::optional<std::uint32_t>(event);
    }

  private:
    std::shared_ptr<TransformScript> s_;
    int held_ = 0;
    bool idr_next_ = true;
};

class ScriptedActivate final : public platform::EncoderActivate {
  public:
    explicit ScriptedActivate(std::shared_ptr<TransformScript> script) : s_(std::move(script)) {}
    std::optional<std::u16string> friendly_name() override { return s_->name; }
    std::expected<std::unique_ptr<platform::EncoderTransform>, MediaError> activate() override {
        if (s_->activate_failure) return std::unexpected(*s_->activate_failure);
        return std::make_unique<ScriptedTransform>(s_);
    }
    void shutdown_object() override { ++s_->shutdown_objects; }

  private:
    std::shared_ptr<TransformScript> s_;
};

class ScriptedCatalog final : public platform::EncoderCatalog {
  public:
    // Offers the transform for (flags, subtype), after those already offered there.
    std::shared_ptr<TransformScript> offer(std::uint32_t flags, platform::VideoSubtype subtype,
                                           std::u16string name) {
        auto script = std::make_shared<TransformScript>();
        script->name = std::move(name);
        offers[{flags, subtype}].push_back(script);
        return script;
    }

    std::expected<platform::EncoderList, MediaError> enumerate(
        std::uint32_t flags, platform::VideoSubtype subtype) override {
        asked.push_back({flags, subtype});
        platform::EncoderList list;
        for (auto& script : offers[{flags, subtype}])
            list.activates.push_back(std::make_unique<ScriptedActivate>(script));
        return list;
    }

    std::map<std::pair<std::uint32_t, platform::VideoSubtype>,
             std::vector<std::shared_ptr<TransformScript>>>
        offers;
    std::vector<std::pair<std::uint32_t, platform::VideoSubtype>> asked;
};

}  // namespace lumenvale::host::testing
