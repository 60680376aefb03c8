#include "host/src/session/session_features.h"

#include "host/src/sound/sound_source.h"

namespace lumenvale::host {
namespace {

class SourceStream final : public SoundStreamHandle {
  public:
    explicit SourceStream(SoundStream stream) : stream_(std::move(stream)) {}

  private:
    SoundStream stream_;
};

class SourceInterface final : public SoundInterface {
  public:
    explicit SourceInterface(std::shared_ptr<SoundSource> source) : source_(std::move(source)) {}

    SoundFormat audio_format() override {
        const AudioFormatAnswer format = source_->audio_format();
        return {static_cast<double>(format.sample_rate), format.channels};
    }
    std::expected<std::unique_ptr<SoundStreamHandle>, std::string> start_sound_stream(
        FrameSender frames) override {
        auto stream = source_->start_sound_stream(std::move(frames));
        if (!stream) return std::unexpected(std::move(stream.error()));
        return std::make_unique<SourceStream>(std::move(*stream));
    }

  private:
    std::shared_ptr<SoundSource> source_;
};

}  // namespace

std::shared_ptr<SoundInterface> sound_source_interface(std::shared_ptr<SoundSource> source) {
    return std::make_shared<SourceInterface>(std::move(source));
}

}  // namespace lumenvale::host
