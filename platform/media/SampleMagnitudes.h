#pragma once
// The largest magnitudes of a run of float samples, on vector lanes.

#include <algorithm>
#include <cstddef>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace bc::media {

// Lane k of `lanes` gets the largest of `start` (itself >= 0) and |x| over
// samples k, k + 4, k + 8, ... of the first `count` rounded down to 16
// samples; returns how many samples that covered (none without SSE). A NaN
// is passed over: max_ps(x, m) yields m when x is NaN.
inline std::size_t laneMagnitudes(const float* samples, std::size_t count, float start, float (&lanes)[4]) {
    std::fill(std::begin(lanes), std::end(lanes), start);
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 a = _mm_set1_ps(start), b = a, c = a, d = a;
    for (; i + 16 <= count; i += 16) {
        a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), magnitude), a);
        b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 4), magnitude), b);
        c = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 8), magnitude), c);
        d = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 12), magnitude), d);
    }
    _mm_storeu_ps(lanes, _mm_max_ps(_mm_max_ps(a, b), _mm_max_ps(c, d)));
#endif
    return i;
}

}  // namespace bc::media
