// What the session server needs of the PC's screen, input, clipboard and sound. The screen,
// input and clipboard interfaces are the ones their modules define; sound is reached through
// `SoundInterface`, which the sound source stands behind. The helper hands the server the real
// services, tests hand it doubles.
//
// Screen and sound streams deliver their frames through bounded channels whose receiving end a
// session's writer owns; a stream's producer (a capture or sound thread) offers each frame
// without waiting, and a frame that does not fit is lost for that subscriber only. Dropping a
// stream handle ends the subscription.
//
// Every operation may be called from any of the runtime's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "host/src/common/bounded_channel.h"
#include "host/src/input/input_injector.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/screen_streams.h"
#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

class SoundSource;

// Encoded frames from a stream's producer to a session's writer.
using FrameSender = ChannelSender<base::Bytes>;
using FrameReceiver = ChannelReceiver<base::Bytes>;

// One subscription to the PC's sound; dropping it ends the subscription.
class SoundStreamHandle {
  public:
    virtual ~SoundStreamHandle() = default;
};

struct SoundFormat {
    double sample_rate = 48000;
    std::int64_t channels = 2;
};

class SoundInterface {
  public:
    virtual ~SoundInterface() = default;
    virtual SoundFormat audio_format() = 0;
    // Starts sending encoded sound frames into `frames`; the error text when sound cannot start.
    virtual std::expected<std::unique_ptr<SoundStreamHandle>, std::string> start_sound_stream(
        FrameSender frames) = 0;
};

// The sound interface over the PC's sound source.
std::shared_ptr<SoundInterface> sound_source_interface(std::shared_ptr<SoundSource> source);

}  // namespace lumenvale::host
