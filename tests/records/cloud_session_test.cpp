/*
 * Tests of the session store against the fixture's MariaDB database, with a fake panel client and
 * a real TLS test server. The fixture pins a manual clock at kStart (14:07:59 UTC), gives each
 * test a temporary folder for the clock file, the cgroup file and the program folder, and fixes
 * the environment the store reads: no session id, no app key, a 64-character hostname and a panel
 * URL. The tests open, resume, refuse, update and finish session rows, and check resume statistics
 * built from operation rows. They also check how the session's start time is chosen between the
 * database row, the clock file and the panel. The last test checks that the real panel client
 * sends its key only over a TLS connection it can verify.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/crypto_util.hpp"
#include "records/session_manager_db.hpp"
#include "support/http_server.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// True when any captured line contains text as a substring; an empty vector gives false.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Records every URL, key and body it is given and returns the canned reply; an unset reply
// (nullopt) acts as a panel that does not answer.
struct FakePanel : PanelClient {
  std::optional<PanelReply> get_reply, post_reply;
  std::vector<std::string> urls, keys, bodies;
  std::optional<PanelReply> get(const std::string& url, const std::string& key) override {
    urls.push_back(url);
    keys.push_back(key);
    return get_reply;
  }
  std::optional<PanelReply> post_json(const std::string& url, const std::string& body, const std::string& key) override {
    urls.push_back(url);
    keys.push_back(key);
    bodies.push_back(body);
    return post_reply;
  }
};

// 2024-03-05 14:07:59 UTC
constexpr double kStart = 1709647679.0;

class CloudSessionTest : public testing::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (HasFatalFailure()) return;
    // Installed before any store exists; TearDown reinstalls the returned clock.
    previous_clock_ = set_clock(clock_);
    // The folder is named after the test database, so each test gets its own clock file.
    dir_ = fs::temp_directory_path() / ("tarvelo-session-" + database());
    fs::create_directories(dir_);
    robot_ = add_robot("Robo");
  }
  void TearDown() override {
    set_clock(previous_clock_);
    fs::remove_all(dir_);
    MariaDbTest::TearDown();
  }
  // The store shares panel_ with the test, so replies set on panel_ after store() still reach it.
  std::unique_ptr<SessionManagerDB> store(DbSetting setting = {}) {
    SessionStoreOptions o;
    o.print = [this](const std::string& l) { lines_.push_back(l); };
    o.panel = panel_;
    o.clock_file = dir_ / ".session_started_at";
    o.cgroup_file = dir_ / "cgroup";
    o.program_folder = dir_;
    if (std::holds_alternative<std::monostate>(setting)) setting = params();
    return std::make_unique<SessionManagerDB>(robot_, setting, o);
  }
  DbRow session_row(long long id) { return rows("SELECT * FROM sessions WHERE id = ?", {id}).at(0); }
  // The row's started_at is one hour before kStart in UTC (13:07:59). robot 0 means robot_, and
  // robot_started_at stays NULL unless given.
  long long insert_session(std::string_view status, std::optional<std::string> robot_started_at = std::nullopt,
                           long long robot = 0) {
    DbParam rsa = nullptr;
    if (robot_started_at) rsa = *robot_started_at;
    return db().insert(
        "INSERT INTO sessions (robot_id, started_at, robot_started_at, status) VALUES (?, ?, ?, ?)",
        {robot ? robot : robot_, db_utc_datetime(kStart - 3600), rsa, std::string(status)});
  }
  // Inserts an already closed operation whose closed_at is kStart plus closed_offset seconds,
  // written as local time.
  void add_op(long long session, std::string_view resultado, int level, double pnl, int closed_offset) {
    db().execute(
        "INSERT INTO operations (session_id, robot_id, ativo, direcao, nivel_martingale, status, resultado, pnl, "
        "closed_at) VALUES (?, ?, 'EURUSD', 'CALL', ?, 'closed', ?, ?, ?)",
        {session, robot_, static_cast<long long>(level), std::string(resultado), pnl,
         db_local_datetime(kStart + closed_offset)});
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<Clock> previous_clock_;
  std::shared_ptr<FakePanel> panel_ = std::make_shared<FakePanel>();
  fs::path dir_;
  long long robot_ = 0;
  std::vector<std::string> lines_;
  ScopedEnv session_env_{"TARVELO_SESSION_ID", std::nullopt};
  // A 64-character hostname: the expected container_id is its first 12 characters.
  ScopedEnv host_env_{"HOSTNAME", std::string(64, 'a')};
  ScopedEnv key_env_{"TARVELO_APP_KEY", std::nullopt};
  ScopedEnv app_url_{"TARVELO_APP_URL", std::string("https://panel.test/")};
};

TEST_F(CloudSessionTest, OpensARunningRowAndFinishesIt) {
  auto s = store();
  // Strategy 5 is stored as "5" and the padded label is trimmed to "M5".
  auto id = s->iniciar_sessao(5, " M5 ");
  ASSERT_TRUE(id);
  EXPECT_TRUE(has_line(lines_, fmt::format("Sessão #{} iniciada para robô #{}", *id, robot_)));
  auto row = session_row(*id);
  EXPECT_EQ(row["robot_id"], std::to_string(robot_));
  EXPECT_EQ(row["strategy_id"], "5");
  EXPECT_EQ(row["expiration_time"], "M5");
  EXPECT_EQ(row["started_at"], "2024-03-05 14:07:59");
  EXPECT_EQ(row["created_at"], "2024-03-05 14:07:59");
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["container_id"], std::string(12, 'a'));
  EXPECT_EQ(s->get_session_started_at(), kStart);
  clock_->advance(90);
  // With no app key, no panel request is made at all.
  EXPECT_DOUBLE_EQ(s->get_session_duration_seconds().value(), 90.0);  // no panel key: local clock
  EXPECT_TRUE(panel_->urls.empty());

  // Quoting and SQL in the reason must come back unchanged.
  const std::string reason = "Stop loss'); DELETE FROM sessions; --";
  EXPECT_TRUE(s->finalizar_sessao("error", 1, reason, "martingale", 3, 2));
  row = session_row(*id);
  EXPECT_EQ(row["status"], "error");
  EXPECT_EQ(row["exit_code"], "1");
  EXPECT_EQ(row["error_message"], reason);
  EXPECT_EQ(row["management_type"], "martingale");
  EXPECT_EQ(row["management_max_level"], "3");
  EXPECT_EQ(row["management_configured_level"], "2");
  // 90 seconds after 14:07:59.
  EXPECT_EQ(row["finished_at"], "2024-03-05 14:09:29");
  EXPECT_TRUE(has_line(lines_, fmt::format("Sessão #{} finalizada: error", *id)));

  // Strategy 0 and a blank label are stored as null; no container id.
  ScopedEnv host("HOSTNAME", std::string("web"));
  // With the hostname "web", the expected container_id is NULL; strategy 0 and a blank label are
  // NULL too.
  auto second = store()->iniciar_sessao(0, "  ");
  row = session_row(second.value());
  EXPECT_EQ(row["strategy_id"], std::nullopt);
  EXPECT_EQ(row["expiration_time"], std::nullopt);
  EXPECT_EQ(row["container_id"], std::nullopt);

  lines_.clear();
  // A new store that opened no session has nothing to finish and says so.
  EXPECT_FALSE(store()->finalizar_sessao());
  EXPECT_TRUE(has_line(lines_, "Nenhuma sessão ativa para finalizar."));
}

TEST_F(CloudSessionTest, HeartbeatBalancesAndExpiry) {
  auto s = store();
  // Before iniciar_sessao, heartbeat and balance updates fail; only the balance update prints a
  // message.
  EXPECT_FALSE(s->atualizar_heartbeat());
  EXPECT_FALSE(s->atualizar_saldos(10.0, 10.0));
  EXPECT_TRUE(has_line(lines_, "Tentativa de atualizar saldos sem session_id"));
  long long id = s->iniciar_sessao().value();

  clock_->advance(61);
  EXPECT_TRUE(s->atualizar_heartbeat());
  // 14:07:59 + 61 s = 14:09:00.
  EXPECT_EQ(session_row(id)["updated_at"], "2024-03-05 14:09:00");
  EXPECT_TRUE(s->atualizar_heartbeat());  // same second: still found

  // Two zeros update nothing. A missing current balance leaves the column NULL, and a negative
  // initial balance keeps 1500 while setting 1499.50.
  EXPECT_FALSE(s->atualizar_saldos(0.0, 0.0));
  EXPECT_TRUE(s->atualizar_saldos(1500.0, std::nullopt));
  auto row = session_row(id);
  EXPECT_EQ(row["initial_balance"], "1500.00");
  EXPECT_EQ(row["current_balance"], std::nullopt);
  EXPECT_TRUE(s->atualizar_saldos(-1.0, 1499.5));
  EXPECT_EQ(session_row(id)["initial_balance"], "1500.00");
  EXPECT_EQ(session_row(id)["current_balance"], "1499.50");

  // A blank label is refused and a padded one trimmed; a quote in the label is stored as data.
  EXPECT_FALSE(s->atualizar_expiration_time("   "));
  EXPECT_TRUE(s->atualizar_expiration_time(" M1 "));
  EXPECT_EQ(s->get_session_expiration_time(), "M1");
  const std::string hostile = "M1' --";
  EXPECT_TRUE(s->atualizar_expiration_time(hostile));
  EXPECT_EQ(s->get_session_expiration_time(), hostile);
}

TEST_F(CloudSessionTest, ReattachesToARunningSessionNamedByTheEnvironment) {
  long long id = insert_session("running", "2024-03-05 13:30:00");
  // The session id with spaces around it is still accepted.
  ScopedEnv env("TARVELO_SESSION_ID", " " + std::to_string(id) + " ");
  ScopedEnv host("HOSTNAME", std::string("0123456789abcdef"));
  auto s = store();
  // The existing row is reused (one row in the table), and its container id, label and updated_at
  // are rewritten.
  EXPECT_EQ(s->iniciar_sessao(7, "M5"), id);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM sessions")[0]["n"], "1");
  auto row = session_row(id);
  EXPECT_EQ(row["container_id"], "0123456789ab");
  EXPECT_EQ(row["expiration_time"], "M5");
  EXPECT_EQ(row["updated_at"], "2024-03-05 14:07:59");
  EXPECT_TRUE(has_line(lines_, fmt::format("[SESSION] Reconectando à sessão #{} (TARVELO_SESSION_ID)", id)));
  EXPECT_TRUE(has_line(lines_, fmt::format("[SESSION] Sessão #{} reconectada", id)));
  // The panel's start wins; the table holds UTC.
  EXPECT_EQ(s->get_session_started_at(), kStart - 37 * 60 - 59);
  std::ifstream in(dir_ / ".session_started_at");
  std::string line1;
  std::getline(in, line1);
  // First line of the clock file: "<id>|<ISO local start>".
  EXPECT_EQ(line1, std::to_string(id) + "|" + format_iso_local(kStart - 37 * 60 - 59));
}

TEST_F(CloudSessionTest, ReattachRefusals) {
  long long stopped = insert_session("stopped");
  long long foreign = insert_session("running", std::nullopt, add_robot("Other"));
  // A stopped session, a running session of another robot and an id with no row are each refused.
  for (long long id : {stopped, foreign, 424242LL}) {
    ScopedEnv env("TARVELO_SESSION_ID", std::to_string(id));
    lines_.clear();
    // The bot tries again: the refusal says what happens, once, and no new
    // session is announced, since none is opened.
    auto s = store();
    EXPECT_EQ(s->iniciar_sessao(), std::nullopt);
    EXPECT_EQ(s->iniciar_sessao(), std::nullopt);
    const std::string refusal = fmt::format(
        "[SESSION] Sessão #{} encerrada (não running) ou de outro robô: não pode ser retomada pelo robô #", id);
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [&](const std::string& l) { return l.find(refusal) != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines_);
    for (const auto& l : lines_) EXPECT_EQ(l.find("nova sessão"), std::string::npos) << l;
  }
  {
    ScopedEnv env("TARVELO_SESSION_ID", "12a");
    lines_.clear();
    EXPECT_EQ(store()->iniciar_sessao(), std::nullopt);
    EXPECT_TRUE(has_line(lines_, "[SESSION] TARVELO_SESSION_ID inválido: '12a'"));
  }
  {
    ScopedEnv env("TARVELO_SESSION_ID", std::to_string(stopped));
    auto p = params();
    // A failed connection is reported with the session id the store tried to reattach to.
    p.port = 1;  // nothing listens there
    lines_.clear();
    EXPECT_EQ(store(p)->iniciar_sessao(), std::nullopt);
    EXPECT_TRUE(has_line(lines_, fmt::format("[SESSION] Falha ao conectar ao banco (reconexão à sessão #{})", stopped)));
  }
  // Only the two sessions inserted here exist: no refusal opened a new one.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM sessions")[0]["n"], "2");
}

TEST_F(CloudSessionTest, ResumeStatistics) {
  auto s = store();
  // No session yet, so there are no statistics.
  EXPECT_EQ(s->get_session_resume_stats(), std::nullopt);
  long long id = s->iniciar_sessao().value();
  add_op(id, "WIN", 0, 8.7, 0);
  add_op(id, "LOSS", 0, -10, 60);
  add_op(id, "LOSS", 1, -20, 120);
  s->atualizar_saldos(100.0, 78.7);
  // pnl 8.7 − 10 − 20 = −21.3. The two trailing losses give martingale_initial_nivel 2 and an
  // accumulated −10 − 20 = −30.
  auto stats = s->get_session_resume_stats().value();
  EXPECT_EQ(stats.wins, 1);
  EXPECT_EQ(stats.losses, 2);
  EXPECT_EQ(stats.total_operacoes_loss, 2);
  EXPECT_NEAR(stats.pnl, -21.3, 1e-9);
  EXPECT_EQ(stats.martingale_initial_nivel, 2);
  EXPECT_DOUBLE_EQ(stats.martingale_resultado_acumulado, -30.0);
  EXPECT_EQ(stats.results_ordered, (std::vector<std::string>{"WIN", "LOSS", "LOSS"}));
  EXPECT_EQ(stats.initial_balance, 100.0);
  EXPECT_EQ(stats.current_balance, 78.7);

  // Martingale "S" with 2 levels: a lost cycle is a LOSS at level 2.
  add_op(id, "LOSS", 2, -40, 180);
  add_config(robot_, "MARTINGALE", "usar_martingale", "s");
  add_config(robot_, "MARTINGALE", "niveis_martingale", "2");
  stats = s->get_session_resume_stats().value();
  EXPECT_EQ(stats.wins, 1);
  EXPECT_EQ(stats.losses, 1);
  // The three losing rows form one lost cycle, so losses is 1 while total_operacoes_loss counts
  // the rows, 3.
  EXPECT_EQ(stats.total_operacoes_loss, 3);
  // The lost last level closed its cycle: no cycle is open, and the next
  // cycle's trailing losses never reach into it.
  EXPECT_EQ(stats.martingale_initial_nivel, 0);
  EXPECT_DOUBLE_EQ(stats.martingale_resultado_acumulado, 0.0);
  // A new level-0 loss opens the next cycle: level 1, accumulated −10.
  add_op(id, "LOSS", 0, -10, 240);
  stats = s->get_session_resume_stats().value();
  EXPECT_EQ(stats.martingale_initial_nivel, 1);
  EXPECT_DOUBLE_EQ(stats.martingale_resultado_acumulado, -10.0);
  // rows keeps every operation; index 3 is the level-2 loss added above.
  ASSERT_EQ(stats.rows.size(), 5u);
  EXPECT_EQ(stats.rows[3].nivel, 2);
  EXPECT_EQ(stats.rows[3].resultado, "LOSS");
  EXPECT_DOUBLE_EQ(stats.rows[3].pnl, -40.0);
}

// A failed read of the counters is said only for a session that was resumed:
// one this run opened has nothing to resume (a stop during its start-up cuts
// that read).
TEST_F(CloudSessionTest, AFailedCountersReadIsSaidOnlyForAResumedSession) {
  const long long running = insert_session("running");
  // A new session first, then one resumed from the running row; each opens before the operations
  // table is hidden.
  for (const bool resumes : {false, true}) {
    SCOPED_TRACE(resumes ? "a resumed session" : "a new session");
    ScopedEnv env("TARVELO_SESSION_ID", resumes ? std::optional<std::string>(std::to_string(running)) : std::nullopt);
    auto s = store();
    ASSERT_TRUE(s->iniciar_sessao());
    lines_.clear();
    // Renaming makes the read fail; the table is renamed back before the checks, so the next
    // iteration and TearDown find it.
    db().execute("RENAME TABLE operations TO operations_away");
    EXPECT_EQ(s->get_session_resume_stats(), std::nullopt);
    db().execute("RENAME TABLE operations_away TO operations");
    EXPECT_EQ(has_line(lines_, "Erro ao obter estatísticas da sessão para retomada"), resumes)
        << ::testing::PrintToString(lines_);
  }
}

// A resumed plan replays the results in the order its orders went out, also
// when the clock stepped back between two closes (a summer-time change, a
// clock set): a later row's close time may read earlier.
TEST_F(CloudSessionTest, ResumedResultsComeInTheOrdersOrder) {
  auto s = store();
  long long id = s->iniciar_sessao().value();
  // closed_at values are 15:07:59, 14:08:59 and 14:09:59, but the expected order is the insert
  // order.
  add_op(id, "WIN", 0, 8.8, 3600);
  add_op(id, "LOSS", 0, -10, 60);
  add_op(id, "WIN", 0, 8.8, 120);
  EXPECT_EQ(s->get_session_resume_stats().value().results_ordered, (std::vector<std::string>{"WIN", "LOSS", "WIN"}));
}

TEST_F(CloudSessionTest, ClockFileAndPanel) {
  long long id = insert_session("running");  // started 13:07:59 UTC
  ScopedEnv env("TARVELO_SESSION_ID", std::to_string(id));
  {
    // A file of another session is ignored: the database gives the start.
    std::ofstream(dir_ / ".session_started_at") << "999|2020-01-01T00:00:00\n";
    // The file names session 999, so the row's 13:07:59 start is used: kStart − 3600.
    auto s = store();
    s->iniciar_sessao();
    EXPECT_EQ(s->get_session_started_at(), kStart - 3600);
  }
  {
    // A row without start: this session's file gives it, a damaged line 2 is ignored.
    long long bare = db().insert("INSERT INTO sessions (robot_id, status) VALUES (?, 'running')", {robot_});
    ScopedEnv env2("TARVELO_SESSION_ID", std::to_string(bare));
    // 10:00:00Z is kStart − 4 h − 479 s, and the duration is 4 h 7 min 59 s.
    std::ofstream(dir_ / ".session_started_at") << bare << "|2024-03-05T10:00:00Z\nbroken line\n";
    auto s = store();
    EXPECT_EQ(s->iniciar_sessao(), bare);
    lines_.clear();
    EXPECT_EQ(s->get_session_started_at(), kStart - 4 * 3600 - 479);
    EXPECT_TRUE(has_line(lines_, "Cronômetro: started_at carregado do arquivo"));
    EXPECT_DOUBLE_EQ(s->get_session_duration_seconds().value(), 4 * 3600 + 479);
  }
  // With a key set, the panel is asked; the key is expected to be sent trimmed.
  ScopedEnv key("TARVELO_APP_KEY", std::string(" app-key-value "));
  {
    // iniciar_sessao takes the row's start; the panel completes the duration.
    panel_->get_reply = PanelReply{200, R"({"started_at":"2024-03-05T14:00:00Z","duration_seconds":0,
                                            "server_now":"2024-03-05T14:01:30Z"})"};
    auto s = store();
    s->iniciar_sessao();
    lines_.clear();
    // The panel's 14:00:00Z is kStart − 479.
    EXPECT_EQ(s->get_session_started_at(), kStart - 479);
    EXPECT_EQ(panel_->urls.back(),
              fmt::format("https://panel.test/api/bot/session-started-at?robot_id={}&session_id={}", robot_, id));
    EXPECT_EQ(panel_->keys.back(), "app-key-value");
    EXPECT_TRUE(has_line(lines_, "Cronômetro: started_at e duração obtidos via API"));
    clock_->advance(10);
    // server_now − started_at = 90 s, plus 10 s of local clock, gives 100.
    EXPECT_DOUBLE_EQ(s->get_session_duration_seconds().value(), 100.0);
    std::size_t asked = panel_->urls.size();
    s->get_session_duration_seconds();
    EXPECT_EQ(panel_->urls.size(), asked);  // a known base is not asked again

    // The ready reply moves the start to 13:59:00 UTC, kStart − 539; a 500 reply returns false.
    panel_->post_reply = PanelReply{201, R"({"robot_started_at":"2024-03-05T13:59:00+00:00"})"};
    EXPECT_TRUE(s->report_session_ready());
    EXPECT_EQ(panel_->bodies.back(), fmt::format(R"({{"robot_id":{},"session_id":{}}})", robot_, id));
    EXPECT_EQ(s->get_session_started_at(), kStart - 539);
    panel_->post_reply = PanelReply{500, ""};
    EXPECT_FALSE(s->report_session_ready());
  }
  {
    // The written file serves a restarted process of the same session.
    panel_->get_reply.reset();
    auto s = store();
    s->iniciar_sessao();
    auto file_start = s->get_session_started_at();
    EXPECT_EQ(file_start, kStart - 3600);  // re-attach reads the row again and rewrites the file
  }
}

TEST_F(CloudSessionTest, ReopensAConnectionTheServerClosed) {
  auto s = store();
  s->iniciar_sessao();
  // The server closes the store's connection. The heartbeat still lands 5 s later, at 14:08:04.
  kill_other_connections();
  clock_->advance(5);
  EXPECT_TRUE(s->atualizar_heartbeat());
  EXPECT_EQ(rows("SELECT updated_at FROM sessions")[0]["updated_at"], "2024-03-05 14:08:04");
}

TEST(CurlPanelClientTest, SendsTheKeyOverVerifiedTlsOnly) {
  // A TLS server whose certificate comes from its own test authority; POST gets 201, anything else
  // 200.
  test_support::HttpServer server(test_support::HttpServer::Mode::Tls);
  server.set_handler([](const test_support::HttpRequest& r) {
    return test_support::HttpResponse{r.method == "POST" ? 201 : 200, "application/json", R"({"ok":true})"};
  });
  // The process id keeps the CA file name apart from other processes running tests.
  fs::path ca = fs::temp_directory_path() / ("tarvelo-panel-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << server.ca_pem();

  // Trusting the test CA file, both requests go through; the server's header map is keyed by
  // lowercase names.
  CurlPanelClient trusted(ca.string());
  auto reply = trusted.get(server.base_url() + "/api/bot/session-started-at?robot_id=1&session_id=2", "k3y");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto post = trusted.post_json(server.base_url() + "/api/bot/session-ready", R"({"robot_id":1})", "k3y");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 201);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers["x-tarvelo-app-key"], "k3y");
  EXPECT_EQ(requests[1].headers["content-type"], "application/json");
  EXPECT_EQ(requests[1].body, R"({"robot_id":1})");

  // The system trust store does not know the test authority: no request goes through.
  server.clear_requests();
  CurlPanelClient system_store;
  EXPECT_EQ(system_store.get(server.base_url() + "/x", "k3y"), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  // The CA file is removed only if every assertion above it passed.
  fs::remove(ca);
}

}  // namespace
}  // namespace tarvelo
