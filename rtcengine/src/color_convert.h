// Which instruction set the colour conversions use: 0 plain, 1 SSSE3, 2 AVX2. Chosen once from
// the processor; tests force the lower ones to check every path on one machine.
#pragma once

namespace qvrtc {

// A level the processor lacks is capped to what it has; -1 returns to the detected level.
void ForceConvertLevelForTesting(int level);
int ConvertLevelInUse();

}  // namespace qvrtc
