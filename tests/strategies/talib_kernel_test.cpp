/*
 * Checks the TA-Lib kernel functions against reference values stored as JSON files, then tests the
 * kernel's rules on edge cases directly. The golden test finds the files and turns each series of
 * candles into open, high, low and close lists. It runs each listed function with its parameters
 * and compares every output position, with null meaning NaN. The direct tests cover leading NaN,
 * ADX_DM against ADX and the DM functions, empty and short input, parameter errors with their
 * message text, and period-one results worked by hand.
 */
#include "strategies/talib_kernel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tarvelo::talib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference values computed by the real TA-Lib. A copy lives in the
// repository; TARVELO_GOLDEN_DIR points elsewhere when wanted.
fs::path golden_dir() {
  // TARVELO_GOLDEN_DIR wins when set and non-empty. Otherwise tests/strategies/data/talib under
  // the source dir is used if it exists, else shared/golden/talib beside it, unchecked here. With
  // neither variable set, the path is empty.
  if (const char* env = std::getenv("TARVELO_GOLDEN_DIR"); env && *env) return env;
  if (const char* src = std::getenv("TARVELO_SOURCE_DIR"); src && *src) {
    fs::path in_repo = fs::path(src) / "tests" / "strategies" / "data" / "talib";
    if (fs::is_directory(in_repo)) return in_repo;
    return fs::path(src) / ".." / "shared" / "golden" / "talib";
  }
  return {};
}

std::vector<fs::path> golden_files() {
  std::vector<fs::path> files;
  fs::path dir = golden_dir();
  std::error_code ec;
  // An empty path or a missing directory gives no files. The error_code form of is_directory keeps
  // a bad path from throwing here.
  if (dir.empty() || !fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // Sorting keeps the file order, and so the order of reported failures, the same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

struct Prices {
  Series open, high, low, close;
  // Reference files name the columns max and min; high and low are accepted too, and any other
  // name falls back to close.
  const Series& by_name(const std::string& name) const {
    if (name == "open") return open;
    if (name == "max" || name == "high") return high;
    if (name == "min" || name == "low") return low;
    return close;
  }
};

Prices prices_of(const json& candles) {
  Prices p;
  for (const auto& c : candles) {
    // at() throws if a candle lacks one of the four fields, which fails the test.
    p.open.push_back(c.at("open").get<double>());
    p.high.push_back(c.at("max").get<double>());
    p.low.push_back(c.at("min").get<double>());
    p.close.push_back(c.at("close").get<double>());
  }
  return p;
}

// Runs the named function; the outputs under the names the reference files use.
std::map<std::string, Series> run_case(const std::string& fn, const json& params, const Prices& p) {
  auto period = [&] { return params.at("timePeriod").get<int>(); };
  // Single-input functions read the column named by params.input, or close when it is absent.
  auto input = [&]() -> const Series& { return p.by_name(params.value("input", std::string("close"))); };
  if (fn == "SMA") return {{"output", SMA(input(), period())}};
  if (fn == "WMA") return {{"output", WMA(input(), period())}};
  if (fn == "EMA") return {{"output", EMA(input(), period())}};
  if (fn == "RSI") return {{"output", RSI(input(), period())}};
  if (fn == "MAX") return {{"output", MAX(input(), period())}};
  if (fn == "MIN") return {{"output", MIN(input(), period())}};
  if (fn == "ATR") return {{"output", ATR(p.high, p.low, p.close, period())}};
  if (fn == "ADX") return {{"output", ADX(p.high, p.low, p.close, period())}};
  if (fn == "PLUS_DM") return {{"output", PLUS_DM(p.high, p.low, period())}};
  if (fn == "MINUS_DM") return {{"output", MINUS_DM(p.high, p.low, period())}};
  if (fn == "SAR")
    return {{"output", SAR(p.high, p.low, params.at("acceleration").get<double>(), params.at("maximum").get<double>())}};
  if (fn == "MACD") {
    auto r = MACD(input(), params.at("fastPeriod").get<int>(), params.at("slowPeriod").get<int>(),
                  params.at("signalPeriod").get<int>());
    return {{"MACD", r.macd}, {"MACDSignal", r.macdsignal}, {"MACDHist", r.macdhist}};
  }
  if (fn == "STOCH") {
    // Only SMA smoothing is run, so any other MA type in a file is reported as a failure.
    EXPECT_EQ(params.at("slowK_MAType"), "SMA");
    EXPECT_EQ(params.at("slowD_MAType"), "SMA");
    auto r = STOCH(p.high, p.low, p.close, params.at("fastK_Period").get<int>(), params.at("slowK_Period").get<int>(),
                   MAType::SMA, params.at("slowD_Period").get<int>(), MAType::SMA);
    return {{"slowK", r.slowk}, {"slowD", r.slowd}};
  }
  // An unknown function name is a failure, and the empty map then fails the output-count check.
  ADD_FAILURE() << "no kernel function for " << fn;
  return {};
}

bool close_enough(double expected, double actual) {
  if (expected == actual) return true;
  // Exact equality comes first, covering zeros and equal infinities. Otherwise the difference may
  // be up to 1e-9 of the larger magnitude, so 100 against 100.00000001 passes (1e-8 <= 1e-7).
  return std::fabs(expected - actual) <= 1e-9 * std::max(std::fabs(expected), std::fabs(actual));
}

TEST(TalibKernelGolden, EveryReferenceCaseMatches) {
  auto files = golden_files();
  // Missing reference files fail the test rather than letting it pass with nothing checked.
  ASSERT_FALSE(files.empty()) << "no TA-Lib reference files found in '" << golden_dir().string()
                              << "': set TARVELO_SOURCE_DIR or TARVELO_GOLDEN_DIR";
  int cases = 0;
  for (const auto& file : files) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    // Each file holds a 'series' array; each entry has a name, its candles and the cases run on
    // them.
    json doc = json::parse(in);
    ASSERT_FALSE(doc.at("series").empty()) << file;
    for (const auto& series : doc.at("series")) {
      Prices prices = prices_of(series.at("candles"));
      for (const auto& c : series.at("cases")) {
        const std::string fn = c.at("function");
        // Names the file, series, function and parameters, so a failing position can be traced to
        // its case.
        const std::string where =
            file.filename().string() + " " + series.at("series").get<std::string>() + " " + fn + " " + c.at("params").dump();
        auto outputs = run_case(fn, c.at("params"), prices);
        // The kernel's outputs must match the file's, first by count and then by name.
        ASSERT_EQ(outputs.size(), c.at("output").size()) << where;
        for (const auto& [name, expected] : c.at("output").items()) {
          ASSERT_TRUE(outputs.count(name)) << where << " lacks output " << name;
          const Series& got = outputs[name];
          ASSERT_EQ(got.size(), expected.size()) << where << " " << name;
          for (std::size_t i = 0; i < expected.size(); ++i) {
            // A null reference value means TA-Lib gave no value there, which the kernel must show
            // as NaN.
            if (expected[i].is_null()) {
              EXPECT_TRUE(std::isnan(got[i])) << where << " " << name << " [" << i << "] = " << got[i];
            } else {
              double want = expected[i].get<double>();
              EXPECT_TRUE(close_enough(want, got[i]))
                  << where << " " << name << " [" << i << "]: want " << want << " got " << got[i];
            }
          }
        }
        ++cases;
      }
    }
  }
  // Fails files that hold series but no cases.
  EXPECT_GT(cases, 0);
}

// The binding's rule for leading NaN: the computation starts at the first
// position where every input is a number; the output is NaN up to there plus
// the lookback, and equal to the computation on the cut series after it.
TEST(TalibKernel, LeadingNaNShiftTheStartLikeTheBinding) {
  // Twelve values, and the same values with three NaN in front.
  Series base = {1.0, 2.5, 2.0, 3.5, 3.0, 4.5, 4.0, 5.5, 6.0, 5.0, 7.0, 6.5};
  Series padded = base;
  padded.insert(padded.begin(), 3, kNaN);

  // The padded result must be NaN for the padding and otherwise equal the unpadded result three
  // places later, including NaN where that result is NaN.
  auto expect_shifted = [&](const Series& cut, const Series& full, const char* what) {
    ASSERT_EQ(full.size(), cut.size() + 3) << what;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(full[i])) << what << " " << i;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      if (std::isnan(cut[i]))
        EXPECT_TRUE(std::isnan(full[i + 3])) << what << " " << i;
      else
        EXPECT_EQ(cut[i], full[i + 3]) << what << " " << i;
    }
  };
  expect_shifted(SMA(base, 3), SMA(padded, 3), "SMA");
  expect_shifted(WMA(base, 4), WMA(padded, 4), "WMA");
  expect_shifted(EMA(base, 3), EMA(padded, 3), "EMA");
  expect_shifted(RSI(base, 3), RSI(padded, 3), "RSI");
  expect_shifted(MAX(base, 3), MAX(padded, 3), "MAX");
  expect_shifted(MACD(base, 2, 4, 2).macdhist, MACD(padded, 2, 4, 2).macdhist, "MACD");

  // Multi-input: the first position where all inputs are numbers counts.
  Series high = {kNaN, 5, 6, 7, 6, 8, 9, 8, 10};
  Series low = {1, kNaN, 4, 5, 4, 6, 7, 6, 8};
  Series close = {1, 4, 5, 6, 5, 7, 8, 7, 9};
  // High is NaN at 0 and low at 1, so computing starts at 2. With ATR's lookback of 2 the first
  // value is at 4, and from there each value matches the series cut at 2.
  Series atr = ATR(high, low, close, 2);
  Series atr_cut = ATR(Series(high.begin() + 2, high.end()), Series(low.begin() + 2, low.end()),
                       Series(close.begin() + 2, close.end()), 2);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(atr[i])) << i;
  for (std::size_t i = 2; i < atr_cut.size(); ++i) EXPECT_EQ(atr_cut[i], atr[i + 2]) << i;
}

// Bitwise comparison, so NaN matches NaN and the ADX_DM results must equal the separate calls
// exactly.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ADX_DM is ADX with the last values of PLUS_DM and MINUS_DM, to the bit,
// whether ADX's own pass yields them or it cannot.
TEST(TalibKernel, AdxDmIsAdxWithTheLastDirectionalMovements) {
  Series high, low, close;
  // Sixty candles of a drifting sine with uneven wicks, so highs and lows move both ways.
  for (int i = 0; i < 60; ++i) {
    const double mid = 100 + 3 * std::sin(i * 0.4) + 0.05 * i;
    high.push_back(mid + 1 + 0.3 * std::cos(i * 1.7));
    low.push_back(mid - 1 - 0.2 * std::sin(i * 2.3));
    close.push_back(mid + 0.5 * std::sin(i * 0.9));
  }
  auto with = [](Series s, std::initializer_list<std::size_t> at) {
    for (std::size_t i : at) s[i] = kNaN;
    return s;
  };
  // The cast to long offsets the iterator by n.
  auto first = [](const Series& s, std::size_t n) { return Series(s.begin(), s.begin() + static_cast<long>(n)); };
  struct Case {
    const char* what;
    Series high, low, close;
  };
  const std::vector<Case> cases = {
      {"plain", high, low, close},
      {"leading NaN close only", high, low, with(close, {0, 1, 2})},
      {"leading NaN high", with(high, {0, 1}), low, close},
      {"NaN inside", with(high, {30}), low, close},
      {"too short for ADX, long enough for the DMs", first(high, 20), first(low, 20), first(close, 20)},
      {"empty", {}, {}, {}},
  };
  // For each case, ADX_DM's ADX must equal ADX, and its two scalars must equal the last PLUS_DM
  // and MINUS_DM values, or NaN when those series are empty.
  for (const auto& c : cases) {
    const AdxDmOutput r = ADX_DM(c.high, c.low, c.close, 14);
    const Series adx = ADX(c.high, c.low, c.close, 14);
    ASSERT_EQ(r.adx.size(), adx.size()) << c.what;
    for (std::size_t i = 0; i < adx.size(); ++i) EXPECT_TRUE(same_bits(r.adx[i], adx[i])) << c.what << " " << i;
    const Series plus = PLUS_DM(c.high, c.low, 14);
    const Series minus = MINUS_DM(c.high, c.low, 14);
    EXPECT_TRUE(same_bits(r.plus_dm, plus.empty() ? kNaN : plus.back())) << c.what;
    EXPECT_TRUE(same_bits(r.minus_dm, minus.empty() ? kNaN : minus.back())) << c.what;
  }
  // Twenty candles give no ADX at period 14 but still a last PLUS_DM value.
  EXPECT_FALSE(std::isnan(ADX_DM(first(high, 20), first(low, 20), first(close, 20), 14).plus_dm));
  // Period 1 is rejected, as it is for ADX.
  EXPECT_THROW(ADX_DM(high, low, close, 1), Error);
}

TEST(TalibKernel, AllNaNOrEmptyInputGivesNoValues) {
  Series nans(5, kNaN);
  // All-NaN input yields NaN everywhere, and empty input yields an empty result.
  for (double v : SMA(nans, 2)) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(SMA(Series{}, 2).empty());
  EXPECT_TRUE(MACD(Series{}).macd.empty());
  EXPECT_TRUE(STOCH(Series{}, Series{}, Series{}).slowk.empty());
}

TEST(TalibKernel, ShortSeriesGiveOnlyNaN) {
  Series five = {1, 2, 3, 4, 5};
  for (double v : EMA(five, 6)) EXPECT_TRUE(std::isnan(v));
  for (double v : ADX(five, five, five, 3)) EXPECT_TRUE(std::isnan(v));  // needs 2 x 3 values
  Series macd = MACD(five, 2, 3, 3).macd;  // lookback 2 + 2 = 4: one value
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(macd[i])) << i;
  EXPECT_FALSE(std::isnan(macd[4]));
  // 26 and 12 are taken as slow and fast: lookback 25 for the 26-period average plus 8 for signal
  // 9 gives 33.
  EXPECT_EQ(MACD_Lookback(26, 12, 9), 33);  // slow and fast swap like TA-Lib
  // 14 - 1 for %K, 0 for a slow K period of 1, and 3 - 1 for slow D make 15.
  EXPECT_EQ(STOCH_Lookback(14, 1, 3), 15);
}

TEST(TalibKernel, ParametersOutsideTalibRangesFailWithItsText) {
  Series v = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // Each call breaks a TA-Lib range: period 1 for SMA, WMA, EMA, RSI, MAX, ADX and MACD's fast
  // period; 0 or less for the others; a period of 100001; or a negative SAR bound.
  std::vector<Case> cases = {
      {"SMA 1", [&] { SMA(v, 1); }},
      {"WMA 1", [&] { WMA(v, 1); }},
      {"EMA 1", [&] { EMA(v, 1); }},
      {"RSI 1", [&] { RSI(v, 1); }},
      {"MAX 1", [&] { MAX(v, 1); }},
      {"MIN 0", [&] { MIN(v, 0); }},
      {"ATR 0", [&] { ATR(v, v, v, 0); }},
      {"ADX 1", [&] { ADX(v, v, v, 1); }},
      {"PLUS_DM 0", [&] { PLUS_DM(v, v, 0); }},
      {"MINUS_DM -1", [&] { MINUS_DM(v, v, -1); }},
      {"SMA 100001", [&] { SMA(v, 100001); }},
      {"SAR acceleration < 0", [&] { SAR(v, v, -0.01, 0.2); }},
      {"SAR maximum < 0", [&] { SAR(v, v, 0.02, -1); }},
      {"MACD fast 1", [&] { MACD(v, 1, 26, 9); }},
      {"MACD signal 0", [&] { MACD(v, 12, 26, 0); }},
      {"STOCH fastk 0", [&] { STOCH(v, v, v, 0); }},
      {"STOCH slowd 0", [&] { STOCH(v, v, v, 5, 3, MAType::SMA, 0); }},
  };
  // Each call must throw Error with TA-Lib's bad-parameter text; a call that returns is reported
  // by name.
  for (auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << " did not fail";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"),
                std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  // The full message starts with the TA-Lib function name, here TA_SMA.
  EXPECT_STREQ([&] {
    try {
      SMA(v, 1);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  }().c_str(),
               "TA_SMA function failed with error code 2: Bad Parameter (TA_BAD_PARAM)");
  EXPECT_THROW(ATR(v, Series{1, 2}, v, 3), Error);  // lengths differ

  // The smallest periods TA-Lib accepts.
  EXPECT_NO_THROW(ATR(v, v, v, 1));
  EXPECT_NO_THROW(PLUS_DM(v, v, 1));
  EXPECT_NO_THROW(MACD(v, 2, 2, 1));
  EXPECT_NO_THROW(STOCH(v, v, v, 1, 1, MAType::SMA, 1));
}

TEST(TalibKernel, PeriodOneVariantsAreRawValues) {
  Series high = {10, 12, 11, 15, 14};
  Series low = {8, 9, 7, 12, 13};
  Series close = {9, 11, 8, 14, 13.5};
  // Period-1 ATR is the raw true range; the first candle has no previous close and stays NaN.
  Series tr = ATR(high, low, close, 1);
  EXPECT_TRUE(std::isnan(tr[0]));
  EXPECT_EQ(tr[1], 3.0);  // max(12 - 9, |12 - 9|, |9 - 9|)
  EXPECT_EQ(tr[2], 4.0);  // max(11 - 7, |11 - 11|, |7 - 11|)
  Series plus = PLUS_DM(high, low, 1);
  EXPECT_EQ(plus[1], 2.0);  // up 2, down -1
  EXPECT_EQ(plus[2], 0.0);  // up -1
  Series minus = MINUS_DM(high, low, 1);
  EXPECT_EQ(minus[2], 2.0);  // down 2, up -1
  // STOCH with 1/1/1 is the raw %K: (close - low) / (high - low) x 100 of one candle.
  auto st = STOCH(high, low, close, 1, 1, MAType::SMA, 1);
  // Candle 0: (9 - 8) / (10 - 8) x 100 = 50. Candle 4: (13.5 - 13) / (14 - 13) x 100 = 50.
  EXPECT_DOUBLE_EQ(st.slowk[0], 50.0);
  EXPECT_DOUBLE_EQ(st.slowd[4], 50.0);
}

}  // namespace
}  // namespace tarvelo::talib
