#pragma once
// The published-formula indicators the library tries before its own
// computations: Arnaud Legoux moving average, Wilder's Parabolic SAR and
// Dreiss's Choppiness Index. Each fails with an exception on parameters the
// formula cannot take.
#include <span>
#include <vector>

namespace tarvelo::platform_ta {

// ALMA of the window of `length` values ending at the last one; NaN when the
// series is shorter. Throws for a length below 1, a sigma of 0, or
// non-finite parameters.
double alma_last(std::span<const double> values, int length, double sigma, double offset);

// Wilder's Parabolic SAR: initial acceleration and step `acceleration`, cap
// `maximum`; the SAR never enters the previous two candles' range. One value
// per candle (NaN at the first), on whichever side of the price it stands.
// Throws for negative or non-finite parameters.
std::vector<double> psar(std::span<const double> high, std::span<const double> low, double acceleration,
                         double maximum);

// Choppiness Index at the last candle with base-10 logarithms: `scalar` x
// log10(sum of the ATRs of the last `length` candles / (highest high - lowest
// low)) / log10(length), limited to 0..100; the ATR at a candle is the mean of
// the `atr_length` true ranges ending there. NaN where it is undefined
// (too few candles, a flat window, a length of 1). Throws for a length or an
// ATR length below 1.
double chop_last(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                 int length, int atr_length, double scalar);

// Whether the library counts as present; tests switch it off.
bool available();
void set_available_for_tests(bool on);

}  // namespace tarvelo::platform_ta
