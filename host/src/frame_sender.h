// The sending end of a session's bounded channel of byte strings (sound frames, video frames),
// as the threads that produce them see it: an offer that never waits, and whether the receiving
// end has gone. The session that owns the channel supplies the implementation; the producer
// keeps a shared reference and drops it to let go of its end.
//
// Implementations must be callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lumenvale::host {

class FrameSender {
  public:
    virtual ~FrameSender() = default;
    // Offers one frame without waiting. False when the channel is full or closed; the frame is
    // then dropped.
    virtual bool try_send(std::vector<std::uint8_t> frame) = 0;
    // True once the receiving end has gone.
    virtual bool is_closed() const = 0;
};

using FrameListener = std::shared_ptr<FrameSender>;

}  // namespace lumenvale::host
