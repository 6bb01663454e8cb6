/*
 * Drives the credentials menu with scripted answers against a real credentials store in a fresh
 * temporary folder, then checks the text that the menu and the store print together. Each Harness
 * feeds its answers from a string stream into a StreamConsole and runs gerenciar_credenciais until
 * it returns. It strips terminal colour codes before any search, so expectations are written as
 * plain text. What a choice saved or removed is read back through the same store object. One test
 * puts a TerminalConsole on a pseudo-terminal, typed into from a second thread, to show that the
 * password prompt turns echo off.
 */
#include "bot/console/credentials_menu.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bot/console/parameter_dialogue.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Drops ANSI control sequences that begin with ESC and '[': parameter bytes are skipped up to the
// final byte in '@'..'~', and the loop's own ++i skips that final byte too. For example,
// "\x1b[31mok" becomes "ok". An ESC that is not followed by '[' is copied as it is.
std::string strip_ansi(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Counts non-overlapping matches, since each search resumes just past the previous match:
// count("aaaa", "aa") gives 2, not 3.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// The store's lines through the process translation table.
std::string translate(std::string_view key, std::string_view name, std::string_view value) {
  // With no placeholder name, the key is looked up alone; otherwise the single name/value pair is
  // substituted into the translated text.
  if (name.empty()) return t(key);
  return t(key, {{name, value}});
}

// Owns a uniquely named directory under the system temp folder for one test; the destructor
// removes it with all its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer,
    // which data() on a non-const string gives.
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-credmenu-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing from a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The menu and the store write to one stream, so their lines keep their order.
struct Harness {
  // Declared first, so the folder exists before the store is built on it and is destroyed only
  // after the store, since members are destroyed in reverse order.
  TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  // Built after in and out, which are declared above it, so both streams exist when the console
  // takes them.
  StreamConsole console{in, out};
  std::unique_ptr<CredentialsManagerAutoMigrate> store;

  explicit Harness(const std::string& answers) : in(answers) {
    CredentialsStoreOptions options;
    options.folder = dir.path();
    // The store writes to the same stream as the menu, so its confirmations and errors show up in
    // order among the menu's lines.
    options.out = &out;
    options.translate = translate;
    store = std::make_unique<CredentialsManagerAutoMigrate>(options);
  }
  std::string run() {
    // Returns when the menu is left with 0 or when the answers run out.
    CredentialsMenu(console, *store).gerenciar_credenciais();
    return strip_ansi(out.str());
  }
  // peek gives eof once every scripted answer has been read, so a true result shows that the menu
  // stopped before reading everything.
  bool input_left() { return in.peek() != std::char_traits<char>::eof(); }
};

TEST(CredentialsMenu, MainMenuLayoutAndLeaving) {
  // The 0 leaves the menu, and the 1 after it must stay unread.
  Harness h("0\n1\n");
  const std::string out = h.run();
  // rfind with position 0 can only match at index 0, so this checks that the output starts with
  // exactly this header and menu.
  EXPECT_EQ(out.rfind("\n=== GERENCIADOR DE CREDENCIAIS ===\n\nOpções disponíveis:\n"
                      "1 - Listar credenciais salvas\n2 - Salvar credenciais para corretora\n"
                      "3 - Remover credenciais de corretora\n4 - Ver informações das credenciais\n"
                      "0 - Voltar ao menu principal\n\nEscolha uma opção: ",
                      0),
            0u);
  EXPECT_TRUE(h.input_left());  // left at 0
}

TEST(CredentialsMenu, AnswersAreComparedAsTyped) {
  // " 1" and "1 " are not trimmed to 1, and "x" and an empty line are refused too. That makes four
  // refusals and five prompts, while the header appears once because a refusal only asks again.
  Harness h(" 1\n1 \nx\n\n0\n");
  const std::string out = h.run();
  EXPECT_EQ(count(out, "Opção inválida!"), 4);
  EXPECT_EQ(count(out, "=== GERENCIADOR DE CREDENCIAIS ==="), 1);
  EXPECT_EQ(count(out, "Escolha uma opção: "), 5);
}

TEST(CredentialsMenu, EmptyStore) {
  // Options 1, 3 and 4 each report an empty store, and none of them gets as far as asking for a
  // broker number.
  Harness h("1\n3\n4\n0\n");
  const std::string out = h.run();
  EXPECT_EQ(count(out, "Nenhuma credencial salva encontrada."), 3);
  EXPECT_NE(out.find("=== CREDENCIAIS SALVAS ==="), std::string::npos);
  EXPECT_NE(out.find("=== REMOVER CREDENCIAIS ==="), std::string::npos);
  EXPECT_NE(out.find("=== INFORMAÇÕES DAS CREDENCIAIS ==="), std::string::npos);
  EXPECT_EQ(out.find("Número da corretora: "), std::string::npos);
}

TEST(CredentialsMenu, StoreOffersTwelveBrokersWithoutAtriun) {
  const auto& brokers = credentials_menu_brokers();
  ASSERT_EQ(brokers.size(), 12u);
  EXPECT_EQ(brokers.front(), "Avalon");
  EXPECT_EQ(brokers[1], "Broker10");
  EXPECT_EQ(brokers.back(), "Polarium");
  for (const auto& b : brokers) EXPECT_NE(b, "Atriun");

  // Option 2, broker 1 (Avalon), an e-mail and a password, then 0 to leave.
  Harness h("2\n1\nme@example.com\nsecret-1\n0\n");
  const std::string out = h.run();
  EXPECT_NE(out.find("=== SALVAR CREDENCIAIS ===\nSelecione a corretora:\n1 - Avalon\n2 - Broker10\n"),
            std::string::npos);
  // The prompts run together because a string stream echoes nothing, and the password never
  // appears in the output.
  EXPECT_NE(out.find("12 - Polarium\n\nNúmero da corretora: E-mail: " + t("password") + ": "), std::string::npos);
  EXPECT_EQ(out.find("secret-1"), std::string::npos);
  // The store's confirmation, then the menu's own.
  EXPECT_EQ(count(out, "✅ " + t("credentials_saved_success", {{"broker", "AVALON"}})), 2);
  // The broker is stored under its lowercase name, while it is shown as AVALON.
  auto stored = h.store->load_credentials("avalon");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["email"], "me@example.com");
  EXPECT_EQ((*stored)["senha"], "secret-1");
}

TEST(CredentialsMenu, StoreOptionRefusals) {
  struct Case {
    const char* answers;
    std::string line;
  } cases[] = {
      {"2\n13\n0\n", format_error(t("invalid_number"))},
      {"2\n0\n0\n", format_error(t("invalid_number"))},
      {"2\nabc\n0\n", format_error(t("invalid_input"))},
  };
  for (const auto& c : cases) {
    Harness h(c.answers);
    const std::string out = h.run();
    // format_error may wrap the line in colour codes, so it is stripped the same way as the output
    // before counting.
    EXPECT_EQ(count(out, strip_ansi(c.line)), 1) << c.answers;
    // After a refusal the menu goes back to its main prompt, so the store never asks for an e-mail
    // and nothing is saved.
    EXPECT_EQ(out.find("E-mail: "), std::string::npos);
    EXPECT_TRUE(h.store->list_credentials().empty());
  }
}

TEST(CredentialsMenu, StoreRefusingTheLoginGivesTheFailureLine) {
  // Broker 7 with an e-mail that the store refuses for lacking an '@'.
  Harness h("2\n7\nno-at-sign\nsecret-2\n0\n");
  const std::string out = h.run();
  EXPECT_NE(out.find("Email inválido"), std::string::npos);
  const std::string failure = t("error_saving_credentials", {{"error", ""}});
  // The failure text is compared only up to its ':', because what follows it depends on the error.
  EXPECT_NE(out.find("❌ " + failure.substr(0, failure.find(':'))), std::string::npos);
  // No placeholder left unfilled, no complaint about a missing value.
  EXPECT_EQ(out.find("{error}"), std::string::npos);
  EXPECT_EQ(out.find("Parâmetro faltando"), std::string::npos);
  EXPECT_EQ(out.find("secret-2"), std::string::npos);
  // Nothing was saved under exnova, the broker that option 7 selects.
  EXPECT_FALSE(h.store->load_credentials("exnova"));
}

TEST(CredentialsMenu, ListShowsStoredBrokers) {
  Harness h("1\n0\n");
  ASSERT_TRUE(h.store->save_credentials("bullex", "a@b.c", "pw-bullex"));
  ASSERT_TRUE(h.store->save_credentials("exnova", "d@e.f", "pw-exnova"));
  const std::string out = h.run();
  const auto stored = h.store->list_credentials();
  ASSERT_EQ(stored.size(), 2u);
  // The expected order comes from list_credentials itself, so the test does not depend on how the
  // store sorts its brokers.
  EXPECT_NE(out.find("Corretoras com credenciais salvas:\n1 - " + stored[0] + "\n2 - " + stored[1] + "\n"),
            std::string::npos);
}

TEST(CredentialsMenu, RemoveAsksForConfirmation) {
  struct Case {
    const char* confirmation;
    bool removed;
  } cases[] = {{"N", false}, {"", false}, {"nao", false}, {"s", true},
               {"SIM", true}, {"y", true},  {"Yes", true}};
  for (const auto& c : cases) {
    // Option 3, then the single stored broker, then the confirmation answer.
    Harness h(std::string("3\n1\n") + c.confirmation + "\n0\n");
    ASSERT_TRUE(h.store->save_credentials("bullex", "a@b.c", "pw-1234"));
    const std::string out = h.run();
    EXPECT_NE(out.find("Selecione a corretora para remover credenciais:\n1 - BULLEX\n\nNúmero da corretora: "
                       "Confirma remoção das credenciais de BULLEX? (s/N): "),
              std::string::npos);
    EXPECT_EQ(h.store->has_credentials("bullex"), !c.removed) << c.confirmation;
    EXPECT_EQ(out.find("Operação cancelada.") != std::string::npos, !c.removed) << c.confirmation;
    EXPECT_EQ(out.find("✅ Credenciais removidas com sucesso!") != std::string::npos, c.removed);
  }
}

TEST(CredentialsMenu, ChoosingAStoredBrokerRefusesBadNumbers) {
  struct Case {
    const char* answer;
    std::string line;
  } cases[] = {{"2", format_error(t("invalid_number"))},
               {"0", format_error(t("invalid_number"))},
               {"one", format_error(t("invalid_input"))}};
  for (const auto& c : cases) {
    for (const char* option : {"3", "4"}) {
      Harness h(std::string(option) + "\n" + c.answer + "\n0\n");
      ASSERT_TRUE(h.store->save_credentials("bullex", "a@b.c", "pw-1234"));
      const std::string out = h.run();
      EXPECT_EQ(count(out, strip_ansi(c.line)), 1) << option << " " << c.answer;
      EXPECT_TRUE(h.store->has_credentials("bullex"));
      EXPECT_EQ(out.find("Confirma"), std::string::npos);
    }
  }
}

TEST(CredentialsMenu, InformationNeverShowsThePassword) {
  Harness h("4\n1\n0\n");
  ASSERT_TRUE(h.store->save_credentials("bullex", "a@b.c", "very-secret-pw"));
  const auto info = h.store->get_credentials_info("bullex");
  ASSERT_TRUE(info);
  const std::string out = h.run();
  // Formats epoch seconds as local time with the reentrant localtime_r, in the same day/month/year
  // layout that the menu prints.
  auto local = [](double epoch) {
    std::time_t tt = static_cast<std::time_t>(epoch);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    return std::string(buf);
  };
  // The information block shows the e-mail, only a yes for the password, and the file's size and
  // times taken from the store's own information.
  EXPECT_NE(out.find("\nInformações para BULLEX:\nE-mail: a@b.c\nSenha salva: Sim\nTamanho do arquivo: " +
                     std::to_string(info->file_size) + " bytes\nCriado em: " + local(info->created) +
                     "\nModificado em: " + local(info->modified) + "\n"),
            std::string::npos);
  EXPECT_EQ(out.find("very-secret-pw"), std::string::npos);
}

TEST(CredentialsMenu, EndOfInputLeavesTheMenu) {
  // Each script runs out at a different prompt: main menu, broker number, e-mail, password,
  // confirmation and information choice. The menu must simply return, and even the e-mail typed
  // for Avalon must not be saved.
  for (const char* answers : {"", "9\n", "2\n", "2\n1\n", "2\n1\nme@example.com\n", "3\n1\n", "4\n"}) {
    Harness h(answers);
    ASSERT_TRUE(h.store->save_credentials("bullex", "a@b.c", "pw-1234"));
    h.run();  // returns
    EXPECT_TRUE(h.store->has_credentials("bullex")) << answers;
    EXPECT_FALSE(h.store->has_credentials("avalon")) << answers;
  }
}

// An output stream another thread may look at while the menu writes.
class LockedBuffer : public std::streambuf {
 public:
  // Copies the text under the lock, so the typist thread reads a whole string while the menu may
  // be appending to it.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // The buffer has no put area, so each single-character write lands here and is appended under
  // the same lock.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  // Bulk writes append the whole run at once, under the lock, instead of going through overflow
  // one character at a time.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// On a real terminal the password typed at the store option is not echoed.
TEST(CredentialsMenu, PasswordIsNotEchoedOnATerminal) {
  // Opens the master side of a pseudo-terminal; grantpt and unlockpt must succeed before the slave
  // named by ptsname can be opened. O_NOCTTY keeps it from becoming the test's controlling
  // terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  TempDir dir;
  LockedBuffer buffer;
  std::ostream out(&buffer);
  CredentialsStoreOptions options;
  options.folder = dir.path();
  options.out = &out;
    options.translate = translate;
  CredentialsManagerAutoMigrate store(options);
  // The console reads from the slave but writes its prompts to the buffer, so the master reads
  // back only what the terminal echoes.
  TerminalConsole console(slave, out);

  // Typed one line at a time, each after the terminal is ready for it, so the
  // echo setting in force is the one of the prompt being answered.
  std::thread typist([&] {
    // Option 2, broker 3 (Bullex, as the load at the end shows), the e-mail, the password, then 0.
    // The final 0 answers the second main-menu prompt.
    const char* lines[] = {"2\n", "3\n", "me@example.com\n", "pty-secret-9\n", "0\n"};
    const std::string prompts[] = {"Escolha uma opção: ", "Número da corretora: ", "E-mail: ",
                                   t("password") + ": ", "Escolha uma opção: "};
    for (std::size_t i = 0; i < 5; ++i) {
      for (int spin = 0; spin < 500; ++spin) {
        const std::string seen = strip_ansi(buffer.text());
        // Waits up to 500 tries of 10 ms for the prompt being answered; the last answer needs the
        // main prompt to have appeared twice.
        if (count(seen, prompts[i]) >= (i == 4 ? 2 : 1)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A short pause after the prompt shows, so the line arrives when the console is already
      // reading that answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)!::write(master, lines[i], std::strlen(lines[i]));
    }
  });
  CredentialsMenu(console, store).gerenciar_credenciais();
  typist.join();

  // What the terminal echoed back to the typist.
  std::string echoed;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) echoed.append(buf, static_cast<std::size_t>(n));
  ::close(slave);
  ::close(master);

  // The e-mail being echoed shows that echo is on for ordinary prompts. The password is missing
  // from both the echo and the output, yet the store received it.
  EXPECT_NE(echoed.find("me@example.com"), std::string::npos);
  EXPECT_EQ(echoed.find("pty-secret-9"), std::string::npos);
  EXPECT_EQ(buffer.text().find("pty-secret-9"), std::string::npos);
  auto stored = store.load_credentials("bullex");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["senha"], "pty-secret-9");
}

}  // namespace
}  // namespace tarvelo
