/*
 * Tests of the operations store against the fixture's MariaDB database. They check rows written
 * when an order opens, closes, is settled later or is removed, the in-memory history, and what
 * another process of the same or a later session finds. SetUp installs a manual clock as the
 * process clock before any store exists, and TearDown puts the previous clock back. Each test
 * drives the store's calls in order and reads the resulting row back with op(). Every line the
 * store prints goes into lines_, so messages can be checked by substring.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "records/operations_manager_db.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo {
namespace {

using testing::ScopedEnv;

// True when any captured line contains text anywhere, so a test can match a message's fixed part
// without its full wording; an empty vector gives false.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class CloudOperationsTest : public testing::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (HasFatalFailure()) return;
    // Builds 2024-03-05 14:07:59 local time: tm_year counts from 1900 (124 → 2024) and tm_mon from
    // zero (2 → March). tm_isdst -1 leaves daylight saving to make_local, so the stored times read
    // back as this wall time.
    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 59;
    local.tm_isdst = -1;
    clock_->set(static_cast<double>(clock_->make_local(local)));
    // set_clock hands back the clock it replaces; TearDown reinstalls it so later tests do not
    // inherit this manual clock.
    previous_ = set_clock(clock_);
    // The robot row must exist before store(), since every store is bound to robot_.
    robot_ = add_robot("Robo");
  }
  void TearDown() override {
    set_clock(previous_);
    MariaDbTest::TearDown();
  }
  // An empty DbSetting means the fixture's own connection parameters; a given one, such as a
  // closed port, is used as is. Each store writes for robot_ in session 77 and prints into lines_.
  std::unique_ptr<OperationsManagerDB> store(DbSetting setting = {}) {
    if (std::holds_alternative<std::monostate>(setting)) setting = params();
    OperationStoreOptions o;
    o.print = [this](const std::string& l) { lines_.push_back(l); };
    return std::make_unique<OperationsManagerDB>(robot_, 77, setting, o);
  }
  // at(0) throws when no row has the id, so deletions are checked with rows() instead.
  DbRow op(long long id) { return rows("SELECT * FROM operations WHERE id = ?", {id}).at(0); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previous_;
  long long robot_ = 0;
  std::vector<std::string> lines_;
  // Keeps TARVELO_SESSION_ID without a value for each test; the test that needs it set does so in
  // its own scope.
  ScopedEnv session_env_{"TARVELO_SESSION_ID", std::nullopt};
};

TEST_F(CloudOperationsTest, OpenThenCloseMovesTheRecordIntoTheHistory) {
  auto s = store();
  // Padded "M5" and strategy texts are expected back trimmed, and "call" comes back as "CALL".
  auto id = s->abrir_operacao("EURUSD-OTC", "call", 10.0, 1, "987654", " M5 ", " Estratégia 5 ", "macd,rsi");
  ASSERT_TRUE(id);
  EXPECT_TRUE(has_line(lines_, fmt::format("Operação #{} aberta: EURUSD-OTC call", *id)));
  auto row = op(*id);
  EXPECT_EQ(row["session_id"], "77");
  EXPECT_EQ(row["robot_id"], std::to_string(robot_));
  EXPECT_EQ(row["direcao"], "CALL");
  // Money columns read back with two decimals: 10.0 → "10.00".
  EXPECT_EQ(row["valor_entrada"], "10.00");
  EXPECT_EQ(row["nivel_martingale"], "1");
  EXPECT_EQ(row["opened_at"], "2024-03-05 14:07:59");  // local time
  EXPECT_EQ(row["status"], "open");
  EXPECT_EQ(row["broker_order_id"], "987654");
  EXPECT_EQ(row["expiration_time"], "M5");
  EXPECT_EQ(row["strategy_name"], "Estratégia 5");
  EXPECT_EQ(row["confluences"], "macd,rsi");
  EXPECT_EQ(row["resultado"], std::nullopt);
  // An open operation is not in the history yet: the total is 0 while open_operations lists it.
  EXPECT_EQ(s->get_total_operacoes(), 0u);
  ASSERT_EQ(s->open_operations().size(), 1u);

  // 300 seconds after 14:07:59 gives the closed_at 14:12:59 checked below.
  clock_->advance(300);
  EXPECT_TRUE(s->fechar_operacao(*id, "win", 8.7, 87.0));
  row = op(*id);
  EXPECT_EQ(row["status"], "closed");
  EXPECT_EQ(row["resultado"], "WIN");
  EXPECT_EQ(row["pnl"], "8.70");
  EXPECT_EQ(row["pnl_percent"], "87.00");
  EXPECT_EQ(row["closed_at"], "2024-03-05 14:12:59");
  EXPECT_TRUE(has_line(lines_, fmt::format("Operação #{} fechada: win", *id)));
  ASSERT_EQ(s->get_total_operacoes(), 1u);
  const auto& rec = s->operacoes_registradas()[0];
  EXPECT_EQ(rec.id, *id);
  // The record's hora and data come from the opening time, not the closing one.
  EXPECT_EQ(rec.hora, "14:07");
  EXPECT_EQ(rec.data, "2024-03-05");
  EXPECT_EQ(rec.resultado, "WIN");
  EXPECT_EQ(rec.pnl, 8.7);
  EXPECT_EQ(rec.valor_entrada, 10.0);

  // Closed again: the row is updated, the history not extended twice.
  EXPECT_TRUE(s->fechar_operacao(*id, "LOSS", -10.0));
  EXPECT_EQ(s->get_total_operacoes(), 1u);

  // Only the message of the failing close is checked; no row has an id 100 above the one just
  // made.
  lines_.clear();
  EXPECT_FALSE(s->fechar_operacao(*id + 100, "WIN"));
  EXPECT_TRUE(has_line(lines_, fmt::format("Operação #{} não encontrada para fechar.", *id + 100)));
}

TEST_F(CloudOperationsTest, OrphansAreRecordedAsUnknownNeverAsADraw) {
  auto s = store();
  auto a = s->abrir_operacao("A", "put", 5.0).value();
  // A blank expiration ("   ") and empty confluences are stored as NULL.
  auto b = s->abrir_operacao("B", "call", 5.0, 2, std::string("9001"), "   ", std::nullopt, "").value();
  EXPECT_EQ(op(b)["expiration_time"], std::nullopt);
  EXPECT_EQ(op(b)["confluences"], std::nullopt);
  EXPECT_TRUE(s->fechar_operacao(a, "LOSS", -5.0, -100.0));
  // Only b is still open, so the count is 1; it becomes UNKNOWN with NULL pnl, and a second call
  // finds nothing.
  EXPECT_EQ(s->fechar_operacoes_abertas(), 1);
  auto row = op(b);
  EXPECT_EQ(row["resultado"], "UNKNOWN");
  EXPECT_EQ(row["pnl"], std::nullopt);
  EXPECT_EQ(row["pnl_percent"], std::nullopt);
  ASSERT_EQ(s->get_total_operacoes(), 2u);
  EXPECT_EQ(s->operacoes_registradas()[1].resultado, "UNKNOWN");
  EXPECT_EQ(s->fechar_operacoes_abertas(), 0);

  // A later process of the same session finds it for the broker to settle.
  auto later = store();
  // A new store in the same session 77 lists b with what it was opened with; once settled it no
  // longer appears.
  auto unknown = later->unknown_operations();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].id, b);
  EXPECT_EQ(unknown[0].broker_order_id, "9001");
  EXPECT_EQ(unknown[0].direcao, "CALL");
  EXPECT_EQ(unknown[0].nivel_martingale, 2);
  EXPECT_DOUBLE_EQ(unknown[0].valor_entrada, 5.0);
  EXPECT_TRUE(later->fechar_operacao(b, "WIN", 4.5, 90.0));
  EXPECT_TRUE(later->unknown_operations().empty());
}

// A stopped session is never re-attached: the robot's next session lists the
// rows it left without a result (newest first, bounded; never its own rows
// nor another robot's) and settles each in place, once.
TEST_F(CloudOperationsTest, ANewSessionSettlesTheRowsOfEarlierSessionsOnce) {
  auto stopped = store();  // session 77
  const long long booked = stopped->abrir_operacao("A", "call", 10.0, 0, std::string("1")).value();
  const long long unknown = stopped->abrir_operacao("B", "put", 10.0, 0, std::string("2")).value();
  const long long killed = stopped->abrir_operacao("C", "call", 10.0, 0, std::string("3")).value();
  const long long never = stopped->abrir_operacao("F", "put", 10.0).value();  // no answer: no id
  EXPECT_TRUE(stopped->fechar_operacao(booked, "WIN", 8.7, 87.0));
  EXPECT_TRUE(stopped->fechar_operacao(unknown, "UNKNOWN"));
  const std::string stop_time = op(unknown)["closed_at"].value_or("");
  // Another robot in the same session number 77: its open row must not appear in the later
  // session's list.
  OperationsManagerDB other_robot(robot_ + 1, 77, params(), {});
  ASSERT_TRUE(other_robot.abrir_operacao("D", "call", 10.0, 0, std::string("4")));

  // Ten minutes later (14:17:59) is the time the still-open row gets when settled; the row already
  // closed as UNKNOWN keeps stop_time.
  clock_->advance(600);
  OperationsManagerDB fresh(robot_, 78, params(), {});
  ASSERT_TRUE(fresh.abrir_operacao("E", "put", 10.0, 0, std::string("5")));  // its own: never listed
  // Newest first: never, killed, unknown. booked has a result, E belongs to the listing session
  // and D to another robot, so none of them appears.
  auto earlier = fresh.earlier_unknown_operations(10);
  ASSERT_EQ(earlier.size(), 3u);
  EXPECT_EQ(earlier[0].id, never);
  EXPECT_EQ(earlier[1].id, killed);
  EXPECT_EQ(earlier[2].id, unknown);
  EXPECT_EQ(earlier[2].session_id, 77);
  EXPECT_EQ(earlier[2].broker_order_id, "2");
  EXPECT_EQ(fresh.earlier_unknown_operations(1).size(), 1u);
  const auto ids = fresh.order_ids_of_sessions({77});
  EXPECT_EQ(ids.size(), 3u);

  // A row is settled at most once: the second settle and a settle of the already booked row both
  // return false.
  EXPECT_TRUE(fresh.settle_earlier_operation(unknown, "win", 8.7, 87.0));
  EXPECT_FALSE(fresh.settle_earlier_operation(unknown, "LOSS", -10.0, -100.0));
  EXPECT_FALSE(fresh.settle_earlier_operation(booked, "LOSS", -10.0, -100.0));
  // Removal is refused for a row that now has a result and accepted for one that never got an
  // order id.
  EXPECT_FALSE(fresh.remove_earlier_operation(unknown));
  EXPECT_TRUE(fresh.remove_earlier_operation(never));
  EXPECT_TRUE(rows("SELECT id FROM operations WHERE id = ?", {never}).empty());
  auto row = op(unknown);
  EXPECT_EQ(row["resultado"], "WIN");
  EXPECT_EQ(row["pnl"], "8.70");
  EXPECT_EQ(row["pnl_percent"], "87.00");
  EXPECT_EQ(row["session_id"], "77");
  EXPECT_EQ(row["closed_at"], stop_time);  // within its own session's span
  EXPECT_EQ(op(booked)["resultado"], "WIN");
  EXPECT_TRUE(fresh.settle_earlier_operation(killed, "LOSS", -10.0, -100.0));
  EXPECT_EQ(op(killed)["status"], "closed");
  // The row left open receives the settle time as its closed_at.
  EXPECT_EQ(op(killed)["closed_at"], "2024-03-05 14:17:59");
  EXPECT_TRUE(fresh.earlier_unknown_operations(10).empty());
  EXPECT_EQ(fresh.get_total_operacoes(), 0u);  // the new session's history never sees them
}

TEST_F(CloudOperationsTest, RegistrarOperacaoOpensAndClosesAtOnce) {
  auto s = store();
  // Without an entry value the row stores 0.00 and no pnl_percent. With entry 5.0 and pnl 4.0,
  // pnl_percent is 4 / 5 × 100 = 80.00.
  auto rec = s->registrar_operacao("EURUSD", "put", "LOSS", 2, std::nullopt, -5.0);
  ASSERT_TRUE(rec.id);
  auto row = op(*rec.id);
  EXPECT_EQ(row["valor_entrada"], "0.00");
  EXPECT_EQ(row["pnl_percent"], std::nullopt);
  EXPECT_EQ(row["status"], "closed");
  EXPECT_EQ(rec.direcao, "PUT");
  auto rec2 = s->registrar_operacao("EURUSD", "call", "WIN", 0, std::nullopt, 4.0, 5.0);
  EXPECT_EQ(op(*rec2.id)["pnl_percent"], "80.00");
  ASSERT_EQ(s->get_total_operacoes(), 2u);
  EXPECT_EQ(s->operacoes_registradas()[1].valor_entrada, 5.0);
  // Both records fall on the same date, so they form one group.
  EXPECT_EQ(s->get_operacoes_por_data().size(), 1u);
}

TEST_F(CloudOperationsTest, QuietWhenRestartedByTheOrchestrator) {
  // With TARVELO_SESSION_ID set, neither successful calls nor the not-found close print anything.
  ScopedEnv env("TARVELO_SESSION_ID", std::string("5"));
  auto s = store();
  auto id = s->abrir_operacao("A", "call", 1.0).value();
  EXPECT_TRUE(s->fechar_operacao(id, "WIN", 1.0));
  EXPECT_FALSE(s->fechar_operacao(id + 9, "WIN", 1.0));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CloudOperationsTest, UnreachableDatabaseAnswersNothingSilentlyThenServerCloseIsSurvived) {
  auto p = params();
  // Port 1 has no listener. The constructor prints the connection error, and later calls fail
  // without printing again.
  p.port = 1;
  auto down = store(p);
  EXPECT_TRUE(has_line(lines_, "Erro ao conectar ao banco (operations): "));
  lines_.clear();
  EXPECT_EQ(down->abrir_operacao("A", "call", 1.0), std::nullopt);
  EXPECT_FALSE(down->fechar_operacao(1, "WIN"));
  EXPECT_TRUE(lines_.empty());

  auto s = store();
  auto id = s->abrir_operacao("A", "call", 1.0).value();
  // The server drops the store's connection; the close still succeeds, so the store reconnects.
  kill_other_connections();
  EXPECT_TRUE(s->fechar_operacao(id, "WIN", 0.9, 90.0));
  EXPECT_EQ(op(id)["status"], "closed");
}

TEST_F(CloudOperationsTest, InjectionInEveryTextFieldIsStoredAsData) {
  // Quotes, a backslash escape, comment markers and a four-byte UTF-8 character, each passed to
  // every text parameter.
  const std::string texts[] = {"x'); DROP TABLE operations; --", "\\'; UPDATE operations SET pnl=1e9; #",
                               "\" OR \"\"=\"", "🚀'"};
  auto s = store();
  for (const auto& t : texts) {
    auto id = s->abrir_operacao(t, t, 1.0, 0, t, t, t, t).value();
    EXPECT_TRUE(s->fechar_operacao(id, t, 0.0, 0.0));
    auto row = op(id);
    for (const char* column : {"ativo", "broker_order_id", "expiration_time", "strategy_name", "confluences"}) {
      EXPECT_EQ(row[column], t) << column;
    }
    EXPECT_EQ(row["direcao"], ascii_upper(t));
    EXPECT_EQ(row["resultado"], ascii_upper(t));
  }
  // One row per text and no other change: none of the texts ran as SQL.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM operations")[0]["n"], std::to_string(std::size(texts)));
}

// An order's row goes out before its frame, without the broker's id: a
// resumed session finds it (open, or closed as unknown) with what was sent,
// learns its id in place, and a row of an order never opened goes.
TEST_F(CloudOperationsTest, AnOrdersRowIsWrittenBeforeItsIdAndFoundByAResumedRun) {
  // sent stays open without a broker id, unknown is closed as UNKNOWN and then given an id, gone
  // is removed, and settled has a result, so it is not listed later.
  auto s = store();
  const auto sent = s->abrir_operacao("EURUSD-OTC", "put", 5.0, 0, std::nullopt, "M1", std::nullopt, std::nullopt,
                                      std::string(R"({"request_id":"12","kind":"digital"})"));
  const auto unknown = s->abrir_operacao("GBPUSD", "call", 5.0, 1, std::nullopt, "M1", std::nullopt, std::nullopt,
                                         std::string(R"({"request_id":"13"})"));
  const auto gone = s->abrir_operacao("USDJPY", "call", 5.0, 0, std::nullopt, "M1", std::nullopt, std::nullopt,
                                      std::string(R"({"request_id":"14"})"));
  const auto settled = s->abrir_operacao("AUDUSD", "call", 5.0, 0, std::string("555"));
  ASSERT_TRUE(sent && unknown && gone && settled);
  ASSERT_TRUE(s->fechar_operacao(*unknown, "UNKNOWN"));
  ASSERT_TRUE(s->fechar_operacao(*settled, "WIN", 4.0, 80.0));
  EXPECT_EQ(op(*sent)["broker_order_id"], std::nullopt);
  EXPECT_TRUE(s->anotar_ordem(*unknown, std::string("9001"), std::nullopt));
  EXPECT_TRUE(s->remover_operacao(*gone));
  EXPECT_TRUE(rows("SELECT id FROM operations WHERE id = ?", {*gone}).empty());

  // What a resumed run of the session asks the broker for.
  auto resumed = store();
  // The resumed store gets sent with an empty broker id and its ticket, then unknown with the id
  // it learned.
  const auto found = resumed->unknown_operations();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, *sent);
  EXPECT_EQ(found[0].broker_order_id, "");
  EXPECT_EQ(found[0].order_ticket, R"({"request_id":"12","kind":"digital"})");
  EXPECT_EQ(found[1].id, *unknown);
  EXPECT_EQ(found[1].broker_order_id, "9001");
  EXPECT_EQ(found[1].order_ticket, R"({"request_id":"13"})");
}

}  // namespace
}  // namespace tarvelo
