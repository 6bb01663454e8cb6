/*
 * Tests the in-memory operation history. The fixture pins the process clock to a fixed local
 * instant, so records made without a time get a known date and minute, and TearDown puts the
 * previous clock back. Each test registers operations through registrar_operacao and checks the
 * stored fields, the registration order, the grouping by date and the set of other dates. The last
 * test makes the same calls through an OperationHistory reference.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "records/operation_history.hpp"

namespace tarvelo {
namespace {

// Builds a broken-down local time: tm_year counts from 1900 and tm_mon from 0, so month 3 is
// stored as 2. tm_isdst of -1 leaves daylight saving for the conversion to decide.
std::tm local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

class OperationHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manual = std::make_shared<ManualClock>();
    // The pinned instant is a whole local second plus 0.75 s, at 14:07:59.75. Records stamped from
    // it must show 14:07, so the minute is truncated, not rounded up to 14:08.
    manual->set(static_cast<double>(manual->make_local(local(2024, 3, 5, 14, 7, 59))) + 0.75);
    // set_clock returns the clock it replaces, so TearDown can restore it and later tests get the
    // usual clock.
    previous_ = set_clock(manual);
  }
  void TearDown() override { set_clock(previous_); }

  std::shared_ptr<Clock> previous_;
  OperationsManager history_;
};

TEST_F(OperationHistoryTest, StartsEmpty) {
  EXPECT_EQ(history_.get_total_operacoes(), 0u);
  EXPECT_TRUE(history_.operacoes_registradas().empty());
  EXPECT_TRUE(history_.get_operacoes_por_data().empty());
  EXPECT_TRUE(history_.get_datas_diferentes("2024-03-05").empty());
}

TEST_F(OperationHistoryTest, RecordsUpperCaseTheDirectionAndKeepTheRestAsGiven) {
  // The given time 23:59:42 is stored as 23:59, without seconds. Martingale level -1 and the
  // lower-case result are stored unchanged; only the direction is upper-cased.
  const auto record = history_.registrar_operacao("EURUSD-op", "call", "win", -1, local(2023, 12, 31, 23, 59, 42), 8.7);
  EXPECT_EQ(record.data, "2023-12-31");
  EXPECT_EQ(record.hora, "23:59");
  EXPECT_EQ(record.ativo, "EURUSD-op");
  EXPECT_EQ(record.direcao, "CALL");
  EXPECT_EQ(record.resultado, "win");  // not validated nor changed
  EXPECT_EQ(record.nivel_martingale, -1);
  EXPECT_EQ(record.pnl, 8.7);
  // id and valor_entrada are optionals that stay empty when the call does not supply them.
  EXPECT_FALSE(record.id);
  EXPECT_FALSE(record.valor_entrada);
  ASSERT_EQ(history_.get_total_operacoes(), 1u);
  EXPECT_EQ(history_.operacoes_registradas().front(), record);
}

TEST_F(OperationHistoryTest, WithoutATimeStampsTheClocksLocalDateAndMinute) {
  // No time is given, so the date and minute come from the pinned clock. The level defaults to 0
  // and pnl stays empty.
  const auto record = history_.registrar_operacao("GBPUSD-OTC", "Put", "LOSS");
  EXPECT_EQ(record.data, "2024-03-05");
  EXPECT_EQ(record.hora, "14:07");
  EXPECT_EQ(record.direcao, "PUT");
  EXPECT_EQ(record.nivel_martingale, 0);
  EXPECT_FALSE(record.pnl);
}

TEST_F(OperationHistoryTest, GroupsByDateInOrderOfFirstAppearance) {
  history_.registrar_operacao("A", "call", "WIN", 0, local(2024, 3, 5, 9, 0));
  history_.registrar_operacao("B", "put", "LOSS", 0, local(2024, 3, 4, 9, 0));
  history_.registrar_operacao("C", "call", "DRAW", 1, local(2024, 3, 5, 10, 0));
  history_.registrar_operacao("D", "call", "WIN", 0, local(2024, 2, 29, 10, 0));

  // Groups appear in order of first appearance, not sorted: A's day first, then B's, then D's. C
  // joins A's group after A.
  const auto by_date = history_.get_operacoes_por_data();
  ASSERT_EQ(by_date.size(), 3u);
  EXPECT_EQ(by_date[0].first, "2024-03-05");
  EXPECT_EQ(by_date[1].first, "2024-03-04");
  EXPECT_EQ(by_date[2].first, "2024-02-29");
  ASSERT_EQ(by_date[0].second.size(), 2u);
  EXPECT_EQ(by_date[0].second[0].ativo, "A");
  EXPECT_EQ(by_date[0].second[1].ativo, "C");
  EXPECT_EQ(by_date[1].second.at(0).ativo, "B");

  // The result is a std::set, so the other dates come back sorted. A date that is absent from the
  // history excludes nothing, so all three dates are returned.
  EXPECT_EQ(history_.get_datas_diferentes("2024-03-05"), (std::set<std::string>{"2024-02-29", "2024-03-04"}));
  EXPECT_EQ(history_.get_datas_diferentes("2024-01-01").size(), 3u);
  // Records are appended in registration order and never reordered.
  std::vector<std::string> order;
  for (const auto& r : history_.operacoes_registradas()) order.push_back(r.ativo);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(OperationHistoryTest, IsUsableThroughTheInterface) {
  OperationHistory& history = history_;
  history.registrar_operacao("AUDCAD-OTC", "call", "WIN", 2);
  EXPECT_EQ(history.get_total_operacoes(), 1u);
  EXPECT_EQ(history.operacoes_registradas().at(0).nivel_martingale, 2);
}

}  // namespace
}  // namespace tarvelo
