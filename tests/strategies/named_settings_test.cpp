/*
 * Checks that NamedSettings returns the caller's default for any name it does not hold, converts
 * between stored kinds only when no value is lost, and throws SettingTypeError otherwise. A second
 * test checks that only call and put count as Direction signals and how each direction is spelled.
 */
#include "strategies/named_settings.hpp"

#include <gtest/gtest.h>

#include "strategies/direction.hpp"

namespace tarvelo {
namespace {

TEST(NamedSettings, MissingNamesTakeTheCallersDefault) {
  // Only two names are stored, so every other lookup below must fall back to its second argument.
  NamedSettings s{{"rsi_periodo", std::int64_t{9}}, {"keltner_media", std::string("sma")}};
  EXPECT_EQ(s.get_int("rsi_periodo", 14), 9);
  EXPECT_EQ(s.get_int("ema_lenta", 21), 21);
  EXPECT_EQ(s.get_double("keltner_deslocamento", 2.0), 2.0);
  EXPECT_EQ(s.get_string("keltner_media", "ema"), "sma");
  EXPECT_EQ(s.get_string("mhi_type", "minoria"), "minoria");
  EXPECT_EQ(s.get_bot(), nullptr);
  EXPECT_FALSE(s.contains("bot_instance"));
}

TEST(NamedSettings, NumbersConvertWhereNothingIsLost) {
  NamedSettings s;
  s.set("whole", std::int64_t{20});
  s.set("real_whole", 14.0);
  s.set("real", 0.85);
  s.set("flag", true);
  s.set("text", "ema");  // a literal is a text, not a switch
  // An integer widens to a double and a whole-valued double narrows to an integer, but 0.85 cannot
  // become an integer without loss, so that read throws.
  EXPECT_EQ(s.get_double("whole", 0), 20.0);
  EXPECT_EQ(s.get_int("real_whole", 0), 14);
  EXPECT_EQ(s.get_bool("flag", false), true);
  // A stored true read as an integer gives 1 rather than the caller's 5.
  EXPECT_EQ(s.get_int("flag", 5), 1);
  EXPECT_TRUE(std::holds_alternative<std::string>(*s.find("text")));
  EXPECT_THROW(s.get_int("real", 0), SettingTypeError);
  EXPECT_THROW(s.get_double("text", 0), SettingTypeError);
  EXPECT_THROW(s.get_string("whole", ""), SettingTypeError);
  EXPECT_THROW(s.get_bot("text"), SettingTypeError);
  s.set("whole", std::int64_t{30});  // a later value replaces the earlier one
  EXPECT_EQ(s.get_int("whole", 0), 30);
  // Five distinct names were set; writing "whole" a second time replaced its entry instead of
  // adding a sixth.
  EXPECT_EQ(s.size(), 5u);
}

TEST(DirectionType, OnlyCallAndPutAreSignals) {
  EXPECT_TRUE(has_signal(Direction::call));
  EXPECT_TRUE(has_signal(Direction::put));
  EXPECT_FALSE(has_signal(Direction::none));
  EXPECT_EQ(to_string(Direction::call), "call");
  EXPECT_EQ(to_string(Direction::put), "put");
  EXPECT_EQ(to_string(Direction::none), "");
}

}  // namespace
}  // namespace tarvelo
