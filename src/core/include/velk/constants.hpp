// velk/constants.hpp — the instrument's numbers and the defaults of the
// compile parameters, written once.  Both compile paths read them by name:
// the IR module where an IR reads `kernel.compile_params.get(key, default)`
// or converts units, the command module in its word packing, and both through
// the configuration table they start from (velk::instrument_config).
//
// Integral numbers are integers here because the sites compute with them as
// Python ints: an operand times an int and times a float are different
// operations for numbers that are not floats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {
namespace instrument {

// ---------------------------------------------------------------------------
// Clock and sample rates

// The base-clock period in seconds: the sequencer's cycle, the unit of every
// instruction cost.  The default of the compile parameter "base_clock".
inline constexpr double kBaseClock = 4e-9;

// The "base_clock" default of the trigger-configuration IR and of the DDR
// playback IR, which count their times in 32 ns periods when the kernel names
// no clock.  Each reading site keeps its own default, so programs compiled
// without a "base_clock" render as they always did; a "base_clock" in
// compile_params serves every site alike.
inline constexpr double kTriggerDdrBaseClock = 3.2e-8;

// DA (output) samples per second: the default of "da_srate" and the
// command path's "OUTSrate".
inline constexpr double kDaRate = 8e9;

// The "da_srate" default of the DDR playback text (with its 32 ns clock the
// text counts delays in units of 8 ns); the DDR playback's wait time keeps
// kDaRate.
inline constexpr double kDdrDaRate = 4e9;

// AD (input) samples per second: the default of "ad_srate".
inline constexpr double kAdRate = 4e9;

// DA samples per base-clock cycle at the default rate and clock (8e9 x 4e-9):
// the block in which plays address and time envelope memory, and the
// command path's zero-play step.
inline constexpr long kBlock = 32;

// The rate of those blocks, kDaRate / kBlock (2.5e8 per second): the
// reference of the plays' and captures' frequency words.
inline constexpr double kBlockRate = kDaRate / kBlock;

// ---------------------------------------------------------------------------
// Operand words

// Frequency and phase words are 32-bit fractions (of the reference rate, of
// a turn).
inline constexpr long long kWordScale = 1LL << 32;

// The plays' phase operand is a 16-bit fraction of a turn.
inline constexpr long kPlayPhaseScale = 65536;

// The plays' amplitude operand at full scale (an amplitude of 1.0).
inline constexpr long kPlayAmplitudeScale = 32767;

// ---------------------------------------------------------------------------
// Probe side

// Seconds per probe time step (16 ns): the probe commands' delays and the
// command path's "capture_step".
inline constexpr double kProbeStep = 1.6e-8;

// The longest acquisition and play width a capture IR accepts, seconds.
inline constexpr double kCaptureWidthLimit = 8.192e-6;

// The command path's "max_capture_width", seconds.
inline constexpr double kMaxCaptureWidth = 2.048e-6;

// ---------------------------------------------------------------------------
// Envelope memory

// An envelope sample of 1.0 as a signed 16-bit word: "envelope_quant".
inline constexpr long kAmplitudeScale = 16383;

// Envelope memory granule, bytes (one block of 16-bit samples): "envelope_step".
inline constexpr long kEnvelopeStep = 64;

// Envelope memory per drive channel, bytes: "envelope_cache".
inline constexpr long kEnvelopeCache = 204800;

// The fixed head at the start of every channel's envelope memory: "envelope_head".
inline constexpr std::size_t kEnvelopeHeadSamples = 16;
inline constexpr std::int16_t kEnvelopeHead[kEnvelopeHeadSamples] = {2, 0, 0, 4096, 0, 0, 0, 0,
                                                                      0, 0, 0, 0,    0, 0, 0, 0};

// ---------------------------------------------------------------------------
// Command memory

// Bytes of a drive command and of a probe command.
inline constexpr std::size_t kDriveCommandBytes = 32;
inline constexpr std::size_t kProbeCommandBytes = 16;

// One drive channel's command memory, 32-bit words.
inline constexpr long kDriveRowWords = 81920;

}  // namespace instrument
}  // namespace velk
