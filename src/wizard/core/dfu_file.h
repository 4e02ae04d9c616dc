// The bytes of a DFU file for an image the wizard read from a device (a copy
// of what a download erases, or a whole device's memory). Platform-free: the
// Windows side writes the bytes and checks them through the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "wizard/core/dfu_host.h"

namespace quenwick {

// Plain DFU: the firmware and a suffix (bcdDFU 0x0100). DfuSe: the prefix,
// one target per ImageTarget (named when strName is not empty, cut to 254
// bytes) with its elements, and a suffix with bcdDFU 0x011A. The suffix
// carries the image's vendor, product and release and the DFU CRC.
std::vector<uint8_t> BuildDfuFile(const FirmwareImage& image);

// The DFU suffix's CRC register over n bytes, from crc (0xFFFFFFFF at the
// start of a file); a file stores it as it stands, not inverted.
uint32_t DfuCrc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu);

}  // namespace quenwick
