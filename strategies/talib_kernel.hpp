#pragma once
// Our own build of the thirteen TA-Lib functions the analysis needs. Each one
// gives TA-Lib's numbers (same lookback, seeding, smoothing and parameter
// ranges, unstable period 0) and behaves like TA-Lib's Python binding:
// - every output is as long as the input, NaN where TA-Lib gives no value;
// - leading NaN inputs are skipped: the computation starts at the first
//   position where every input is a number, and the lookback counts from there;
// - a parameter outside TA-Lib's range throws talib::Error with TA-Lib's text.
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelo::talib {

using Series = std::vector<double>;

// "TA_SMA function failed with error code 2: Bad Parameter (TA_BAD_PARAM)".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest period TA-Lib accepts.
inline constexpr int kMaxPeriod = 100000;

// Moving-average kinds of STOCH's smoothings; this kernel carries the simple one.
enum class MAType : int { SMA = 0 };

struct MacdOutput {
  Series macd;
  Series macdsignal;
  Series macdhist;
};

struct StochOutput {
  Series slowk;
  Series slowd;
};

// ADX with the last values of PLUS_DM and MINUS_DM of the same high and low
// (NaN for an empty input), which ADX's own pass yields as a rule.
struct AdxDmOutput {
  Series adx;
  double plus_dm;
  double minus_dm;
};

Series SMA(std::span<const double> real, int timeperiod = 30);
Series WMA(std::span<const double> real, int timeperiod = 30);
Series EMA(std::span<const double> real, int timeperiod = 30);
Series RSI(std::span<const double> real, int timeperiod = 14);
Series MAX(std::span<const double> real, int timeperiod = 30);
Series MIN(std::span<const double> real, int timeperiod = 30);
Series ATR(std::span<const double> high, std::span<const double> low, std::span<const double> close,
           int timeperiod = 14);
Series ADX(std::span<const double> high, std::span<const double> low, std::span<const double> close,
           int timeperiod = 14);
AdxDmOutput ADX_DM(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   int timeperiod = 14);
Series PLUS_DM(std::span<const double> high, std::span<const double> low, int timeperiod = 14);
Series MINUS_DM(std::span<const double> high, std::span<const double> low, int timeperiod = 14);
Series SAR(std::span<const double> high, std::span<const double> low, double acceleration = 0.02,
           double maximum = 0.2);
MacdOutput MACD(std::span<const double> real, int fastperiod = 12, int slowperiod = 26, int signalperiod = 9);
StochOutput STOCH(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                  int fastk_period = 5, int slowk_period = 3, MAType slowk_matype = MAType::SMA,
                  int slowd_period = 3, MAType slowd_matype = MAType::SMA);

// Number of leading positions without a value for a gap-free input.
int SMA_Lookback(int timeperiod);
int EMA_Lookback(int timeperiod);
int ADX_Lookback(int timeperiod);
int MACD_Lookback(int fastperiod, int slowperiod, int signalperiod);
int STOCH_Lookback(int fastk_period, int slowk_period, int slowd_period);

// Whether the library counts as present. Always true in a normal run; tests
// switch it off to reach the computations that stand in for a missing TA-Lib.
bool available();
void set_available_for_tests(bool on);

}  // namespace tarvelo::talib
