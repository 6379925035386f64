// Decoder of the PKWARE Data Compression Library's imploded format (the archive library only
// ever reads it). Input and output go through callbacks so a caller can stream either side.
// Keeps its state on the stack: any number of threads may decode at once.
#pragma once

#include <cstdint>

namespace Velmoran::Darqa
{

// Returns how many bytes are available at *pointer; 0 at the end of the input.
using DclInputFunction = std::uint32_t (*)(void* context, const std::uint8_t** pointer);
// Takes produced bytes; returns 0 to go on, nonzero to stop the decoding.
using DclOutputFunction = int (*)(void* context, const std::uint8_t* data, std::uint32_t count);

enum DclResult : int
{
    k_dclOk = 0,
    k_dclOutputRefused = 1,
    k_dclInputEnded = 2,      // the input ended before the end code
    k_dclBadLiteralMode = -1, // mode byte not 0 or 1
    k_dclBadDictionary = -2,  // dictionary code not 4, 5 or 6
    k_dclBadDistance = -3,    // a copy reaching before the first byte produced
    k_dclInvalidCode = -9,    // a bit sequence that is no code of the format's tables
};

// The format's fixed tables: code lengths of the literals, the length symbols and the distance
// symbols (codes are assigned canonically, complemented and sent high bit first), and the
// base and extra bit count of each length symbol. Length 519 is the end code.
extern const std::uint8_t k_dclLiteralCodeLengths[256];
extern const std::uint8_t k_dclLengthCodeLengths[16];
extern const std::uint8_t k_dclDistanceCodeLengths[64];
extern const std::uint16_t k_dclLengthBase[16];
extern const std::uint8_t k_dclLengthExtraBits[16];

int DclExplode(DclInputFunction input, void* inputContext, DclOutputFunction output, void* outputContext);

} // namespace Velmoran::Darqa
