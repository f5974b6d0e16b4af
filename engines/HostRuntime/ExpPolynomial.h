#pragma once
// The exponential's core for the engines' vectorised kernels: Cephes' range
// reduction and polynomial, written once for float and for GCC's vector
// types; each caller keeps its own clamping and scaling by 2^k.

namespace bc::kernelmath {

// x - k ln 2, with ln 2 in two parts so that the difference stays exact
// enough; k is a whole number (as float, or lanes of them).
template <class T>
[[gnu::always_inline]] inline T expReduced(T x, T k) {
    const T r = x - k * 0.693359375f;
    return r - k * -2.12194440e-4f;
}

// e^r for a reduced r (|r| <= ln 2 / 2), to within about 1e-7 relative.
template <class T>
[[gnu::always_inline]] inline T expPolynomial(T r) {
    T p = T{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    return p * r * r + r + 1.0f;
}

}  // namespace bc::kernelmath
