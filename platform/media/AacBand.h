#pragma once
// The band FFmpeg's AAC encoder keeps at a bit rate, given to it as its
// cutoff: the polish of a lossy export limits its peaks in the same band, so
// the limiter weighs what the codec keeps and nothing the codec keeps is
// taken away.

namespace bc::media {

// Hz the encoder keeps of `channels` (1 or 2) at `bitRate` bit/s and
// `sampleRate` Hz: its own bandwidth rule for a constant bit rate (with
// intensity stereo, as the encoder runs), up to the upper edge of the
// scale-factor band that holds it, since a band is coded whole. Half the
// sample rate when it keeps the whole band.
int aacBandHz(int bitRate, int channels, int sampleRate);

}  // namespace bc::media
