// The speaker's sound device on Windows: none yet, so the bell stands in
// (see sound.h).
#include "platform/host/sound.h"

namespace host {

std::unique_ptr<Sound> open_sound_device() { return nullptr; }

}  // namespace host
