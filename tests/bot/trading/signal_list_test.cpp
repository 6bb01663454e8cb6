/*
 * Tests how a signal list becomes trades. Each row is split on a separator and parsed into a
 * TradeSignal. The asset name is uppercased and given one "-op" suffix, the direction is
 * lowercased, and the expiry is kept both in minutes and in seconds, together with a key built
 * from these fields. Rows that are not signals give an empty result, while bad times or expiries
 * throw SignalRowError. The SignalFile fixture writes the list into the work folder, sets the fake
 * clock and asks the engine for its next signal. SignalLoop runs the whole list-driven loop under
 * strategy 28 and checks how the session ends, which order reaches the fake facade and how the
 * money hooks take part.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bot/engine_fake.hpp"
#include "bot/trading/signal_list_parse.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

using testing::accepted;
using testing::EngineTest;
using testing::local_epoch;

// Fields are told apart by their form, not by their place. M5 gives expiracao 5 and timeframe 5 ×
// 60 = 300. The key joins the asset, the time without its colon, the direction and the expiry:
// "EURUSD-op" + "1035" + "call" + "5".
TEST(SignalRows, FieldsInAnyOrder) {
  auto a = parse_signal_row(split_signal_fields("EURUSD;10:35;CALL;M5", ';'));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ativo, "EURUSD-op");
  EXPECT_EQ(a->hora, "10:35");
  EXPECT_EQ(a->direcao, "call");
  EXPECT_EQ(a->expiracao, 5);
  EXPECT_EQ(a->timeframe, 300);
  EXPECT_EQ(a->chave_sinal, "EURUSD-op_1035_call_5");

  // Spaces around each field are trimmed. A name ending in -OTC is uppercased but gets no "-op"
  // suffix.
  auto b = parse_signal_row(split_signal_fields(" CALL ; M1 ; gbpusd-otc ; 09:00 ", ';'));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ativo, "GBPUSD-OTC");
  EXPECT_EQ(b->expiracao, 1);
  EXPECT_EQ(b->hora, "09:00");

  // A name that already ends in a lowercase "-op" would become "EURUSD-OP-op" if it were simply
  // uppercased and given the suffix. The parser keeps a single suffix.
  auto suffixed = parse_signal_row(split_signal_fields("eurusd-op;10:35;CALL;M5", ';'));
  ASSERT_TRUE(suffixed);
  EXPECT_EQ(suffixed->ativo, "EURUSD-op");  // one suffix, not "EURUSD-OP-op"

  // Quotes keep a separator inside a field, so "EUR;USD" stays one asset field and only the quotes
  // are dropped.
  auto quoted = parse_signal_row(split_signal_fields("\"EUR;USD\";put;10:00;M15", ';'));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->ativo, "EUR;USD-op");
  EXPECT_EQ(quoted->direcao, "put");

  // A name already written as the digital twin, in any case.
  for (const char* twin : {"EURUSD-op", "eurusd-OP"}) {
    // Both spellings map to the same asset and the same key, so the same signal written either way
    // counts as one.
    auto c = parse_signal_row(split_signal_fields(std::string(twin) + ";10:00;call;M1", ';'));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ativo, "EURUSD-op");
    EXPECT_EQ(c->chave_sinal, "EURUSD-op_1000_call_1");
  }
}

TEST(SignalRows, WhatIsNoSignalAndWhatIsMalformed) {
  // M30 and m5 are asset names: the row has no expiry.
  EXPECT_FALSE(parse_signal_row(split_signal_fields("EURUSD;10:35;CALL;M30", ';')));
  EXPECT_FALSE(parse_signal_row(split_signal_fields("EURUSD;10:35;CALL;m5", ';')));
  // A header row with three words and no time gives an empty result rather than an exception.
  EXPECT_FALSE(parse_signal_row(split_signal_fields("ATIVO;HORA;DIRECAO", ';')));
  // A time with seconds, an hour above 23, letters in the hour, a non-numeric expiry and an expiry
  // too large for its number all throw SignalRowError instead of being skipped as non-signals.
  EXPECT_THROW(parse_signal_row(split_signal_fields("EURUSD;10:05:00;CALL;M5", ';')), SignalRowError);
  EXPECT_THROW(parse_signal_row(split_signal_fields("EURUSD;25:05;CALL;M5", ';')), SignalRowError);
  EXPECT_THROW(parse_signal_row(split_signal_fields("EURUSD;aa:05;CALL;M5", ';')), SignalRowError);
  EXPECT_THROW(parse_signal_row(split_signal_fields("EURUSD;10:05;CALL;MX1", ';')), SignalRowError);
  EXPECT_THROW(parse_signal_row(split_signal_fields("EURUSD;10:05;CALL;M999999991", ';')), SignalRowError);
  EXPECT_THROW(parse_signal_row(split_signal_fields("10:05;CALL;M1;-op", ';')), SignalRowError);  // no asset name
}

// Only a bare file name passes. Names that are empty, contain a separator or a space, or contain
// ".." anywhere (including "a..b") are refused.
TEST(SignalRows, FileNamesFromConfigurationMustBePlain) {
  EXPECT_TRUE(is_plain_file_name("sinais.txt"));
  EXPECT_TRUE(is_plain_file_name("STOP_BOT.signal"));
  for (const char* bad : {"", ".", "..", "../sinais.txt", "a/b.txt", "/etc/passwd", "a..b", "si nais.txt"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

// Fixture for reads of the signal file against a fixed moment on the fake clock.
class SignalFile : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make();
  }
  // The text is always written to sinais.txt, whatever name is asked for. Passing another name
  // therefore reads a file that the helper did not write.
  std::optional<TradeSignal> next(const std::string& text, int hh, int mm, const std::string& name = "sinais.txt") {
    folder_.write("sinais.txt", text);
    clock_->set(local_epoch(hh, mm, 0));
    // The separator is passed as a string; a separator longer than one character gives an empty
    // read (see UnreadableFilesAndBadSettingsAreEmptyReads).
    return bot_->_obter_proximo_sinal(name, ";");
  }
};

// The rows are taken in file order, not in time order: at 10:00 the 10:30 row comes before the
// 10:05 row. Putting a signal's key into sinais_processados makes the next read skip it. At 10:36
// neither row is in the future.
TEST_F(SignalFile, FirstFutureUntradedRowInFileOrder) {
  const std::string rows = "EURUSD;10:30;PUT;M1\nGBPUSD;10:05;CALL;M5\n";
  auto s = next(rows, 10, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hora, "10:30");
  bot_->sinais_processados.insert(s->chave_sinal);
  s = next(rows, 10, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ativo, "GBPUSD-op");
  EXPECT_FALSE(next(rows, 10, 36));
  EXPECT_FALSE(next("EURUSD;10:35;CALL;M5\n", 10, 35));  // not strictly after the read
  EXPECT_FALSE(next("EURUSD;00:10;CALL;M5\n", 23, 59));  // today's 00:10, already past
}

TEST_F(SignalFile, AMalformedRowIsSkippedAndNamed) {
  // The file opens with a UTF-8 byte order mark. The malformed first row is logged with its line
  // number and its text, and the read goes on to the next valid row.
  auto s = next("\xEF\xBB\xBF" "EURUSD;10:05:00;CALL;M5\nGBPUSD;11:00;PUT;M1\n", 10, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ativo, "GBPUSD-op");
  EXPECT_NE(output().find("Linha 1 do arquivo de sinais ignorada"), std::string::npos);
  EXPECT_NE(output().find("EURUSD;10:05:00;CALL;M5"), std::string::npos);
}

// Unlike configured names, a list path may go into a subfolder of the work folder. A path whose
// ".." climbs out of that folder is refused and logged.
TEST_F(SignalFile, AListInASubfolderIsReadAndOneOutsideIsRefused) {
  std::filesystem::create_directories(folder_.path() / "listas");
  folder_.write("listas/hoje.txt", "EURUSD;11:00;PUT;M1\n");
  clock_->set(local_epoch(10, 0, 0));
  auto s = bot_->_obter_proximo_sinal("listas/hoje.txt", ";");
  ASSERT_TRUE(s) << output();
  EXPECT_EQ(s->hora, "11:00");
  EXPECT_FALSE(bot_->_obter_proximo_sinal("listas/../../hoje.txt", ";"));
  EXPECT_NE(output().find("arquivo fora da pasta de trabalho recusado: listas/../../hoje.txt"), std::string::npos)
      << output();
}

TEST_F(SignalFile, UnreadableFilesAndBadSettingsAreEmptyReads) {
  // A name that leaves the folder and a file that does not exist both give an empty result; the
  // missing file also logs a read error.
  EXPECT_FALSE(next("EURUSD;11:00;PUT;M1\n", 10, 0, "../sinais.txt"));
  EXPECT_FALSE(next("EURUSD;11:00;PUT;M1\n", 10, 0, "outro.txt"));
  EXPECT_NE(output().find("Erro ao ler arquivo de sinais"), std::string::npos);
  folder_.write("sinais.txt", "EURUSD;11:00;PUT;M1\n");
  EXPECT_FALSE(bot_->_obter_proximo_sinal("sinais.txt", ";;"));
}

// A signal up to 4 s late is taken at once, and 5 s late is too late. An early call waits on the
// fake clock until the minute starts, so the clock ends at exactly 10:35:00. A time that cannot be
// parsed returns false.
TEST_F(SignalFile, WaitingForTheMinute) {
  clock_->set(local_epoch(10, 35, 5));
  EXPECT_FALSE(bot_->_aguardar_hora_sinal("10:35", std::nullopt));  // 5 s late
  clock_->set(local_epoch(10, 35, 4));
  EXPECT_TRUE(bot_->_aguardar_hora_sinal("10:35", std::nullopt));
  EXPECT_DOUBLE_EQ(clock().now(), local_epoch(10, 35, 4));  // at once
  clock_->set(local_epoch(10, 20, 0));
  EXPECT_TRUE(bot_->_aguardar_hora_sinal("10:35", std::nullopt));
  EXPECT_DOUBLE_EQ(clock().now(), local_epoch(10, 35, 0));
  EXPECT_FALSE(bot_->_aguardar_hora_sinal("xx", std::nullopt));
}

// Strategy 28 makes the engine trade from the signal list. The clock starts at 10:20, so a row at
// 09:00 is past and a row at 10:35 is ahead.
class SignalLoop : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    EngineParams p = default_params();
    p.estrategia_num = 28;
    make("", p);
    clock_->set(local_epoch(10, 20, 0));
  }
};

// The only row is past, so every read is empty. Each empty read makes one liveness check, and
// after twelve of them the loop ends, sets its reason and returns true without placing an order.
TEST_F(SignalLoop, TwelveEmptyReadsEndTheSession) {
  folder_.write("sinais.txt", "EURUSD;09:00;CALL;M1\n");
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD"}), true);
  EXPECT_EQ(bot_->motivo_encerramento, "Fim da lista de sinais");
  EXPECT_EQ(liveness_calls_.load(), 12);
  EXPECT_TRUE(facade_->calls().empty());
}

// Without a signal file the loop returns true at once, with no reason set and no liveness check.
TEST_F(SignalLoop, MissingFileEndsAtOnce) {
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD"}), true);
  EXPECT_FALSE(bot_->motivo_encerramento);
  EXPECT_EQ(liveness_calls_.load(), 0);
}

// A limit reached before the list's first order (a resumed session's
// counters): the session ends there, as one run ended it, placing nothing.
TEST_F(SignalLoop, ALimitReachedAlreadyEndsTheListBeforeItsFirstOrder) {
  // make() builds a new bot after the file is written. The hooks below are set on that new bot.
  folder_.write("sinais.txt", "EURUSD;10:35;PUT;M5\n");
  make("", [] {
    EngineParams p = default_params();
    p.estrategia_num = 28;
    return p;
  }());
  bot_->money_hooks._verificar_condicoes_parada = [] { return true; };
  // When stop conditions already hold, the loop returns an empty optional rather than true, logs
  // the stop message and makes no liveness check.
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD"}), std::nullopt);
  EXPECT_TRUE(facade_->calls().empty());
  EXPECT_EQ(liveness_calls_.load(), 0);
  EXPECT_NE(output().find(tarvelo::t("stop_conditions_reached")), std::string::npos) << output();
}

// EURUSD-op is traded because its base EURUSD is in the starting asset list.
TEST_F(SignalLoop, OpTwinOfAListedAssetIsTradedWithTheSignalsExpiry) {
  folder_.write("sinais.txt", "EURUSD;10:35;PUT;M5\n");
  // entrada_invertida = S turns the list's PUT into a CALL order.
  make("[AJUSTES]\nentrada_invertida = S\n", [] {
    EngineParams p = default_params();
    p.estrategia_num = 28;
    return p;
  }());
  // Each function queued in orders answers one order call. set_async prepares the closing event
  // for order 90 with a realized pnl of 8.5.
  facade_->orders.push_back([this] {
    facade_->set_async(90, {{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", 8.5}});
    return accepted(90);
  });
  std::optional<ManagementAnswer> booked;
  bot_->money_hooks._processar_resultado_final = [&](const std::string&, const std::string&, const ManagementAnswer& a) {
    booked = a;
  };
  // Nothing is reached at the start; the order's result ends the session.
  bot_->money_hooks._verificar_condicoes_parada = [checks = 0]() mutable { return ++checks > 1; };
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD", "GBPUSD"}), true);
  ASSERT_EQ(facade_->calls().size(), 1u);
  EXPECT_EQ(facade_->calls()[0].asset, "EURUSD-op");
  EXPECT_EQ(facade_->calls()[0].direction, "call");  // inverted
  EXPECT_EQ(facade_->calls()[0].minutes, 5);
  // The signal's 5-minute expiry becomes the engine's expiry in seconds.
  EXPECT_EQ(engine_params().exp, 300);
  // The key keeps the list's direction, put, not the inverted order direction.
  EXPECT_TRUE(bot_->sinais_processados.count("EURUSD-op_1035_put_5"));
  ASSERT_TRUE(booked);
  EXPECT_DOUBLE_EQ(std::get<double>(*booked), 8.5);
  // The clock stands at 10:35 or later, which shows the loop waited for the signal's minute before
  // ordering.
  const std::tm tm = clock().local_time(static_cast<std::time_t>(clock().now()));
  EXPECT_GE(tm.tm_min, 35);
}

// A signal its money management holds back (a result of its cycle still
// unknown) is said in one line, never as a failed order.
TEST_F(SignalLoop, ASignalHeldBackByItsCycleIsSaidSo) {
  // The replaced martingale hook marks the entry as held back and returns an empty answer instead
  // of a result.
  folder_.write("sinais.txt", "EURUSD;10:35;PUT;M5\n");
  make("", [] {
    EngineParams p = default_params();
    p.estrategia_num = 28;
    p.martingale = 2;
    return p;
  }());
  int cycles = 0;
  bot_->money_hooks.executar_operacao_com_martingale = [&](const std::string&, const std::string&,
                                                          int) -> ManagementAnswer {
    ++cycles;
    bot_->entrada_retida = true;
    return std::monostate{};
  };
  bot_->money_hooks._verificar_condicoes_parada = [] { return false; };
  // The held signal is logged once as waiting for an earlier order, and no error line is logged.
  // The cycle ran exactly once.
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD"}), true);
  EXPECT_EQ(cycles, 1);
  EXPECT_NE(output().find("Sinal EURUSD-op PUT não executado: aguardando o resultado de uma ordem anterior"),
            std::string::npos)
      << output();
  EXPECT_EQ(output().find("Erro ao executar operação"), std::string::npos) << output();
}

TEST_F(SignalLoop, AssetNotListedAtStartIsSkipped) {
  // USDJPY's twin has no base in the starting list, so the loop skips it with a notice and places
  // nothing.
  folder_.write("sinais.txt", "USDJPY;10:21;CALL;M1\n");
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD"}), true);
  EXPECT_TRUE(facade_->calls().empty());
  EXPECT_NE(output().find("Ativo USDJPY-op não disponível - pulando sinal"), std::string::npos);
}

TEST_F(SignalLoop, ConfluenceCandlesUseTheSignalsExpiry) {
  // The confluence name is unknown. Candles are still fetched at the signal's M5 interval (300 s)
  // before the confluence check refuses the entry.
  folder_.write("sinais.txt", "EURUSD;10:21;CALL;M5\n");
  make("[ESTRATEGIA]\nconfluencias = NAOEXISTE\n", [] {
    EngineParams p = default_params();
    p.estrategia_num = 28;
    return p;
  }());
  facade_->candles = [](const std::string&, int, int) { return testing::some_candles(40); };
  EXPECT_EQ(bot_->_executar_loop_sinais({"EURUSD"}), true);
  ASSERT_FALSE(facade_->candle_intervals().empty());
  EXPECT_EQ(facade_->candle_intervals()[0], 300);
  EXPECT_TRUE(facade_->calls().empty());  // an unknown confluence refuses
}

}  // namespace
}  // namespace tarvelo
