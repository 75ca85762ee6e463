// The process-wide encoder choice back to "none chosen", which the program
// itself never does: for suites whose cases each choose their own.
#pragma once

#include "ffmpeg/service_impl.h"

namespace rv::testsupport {

inline void resetChosenVideoEncoder() { chosenEncoderSlot().store(nullptr); }

}  // namespace rv::testsupport
