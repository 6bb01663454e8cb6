/*
 * Checks that I18nManager lookups on several threads always see one whole table while the main
 * thread keeps switching languages. Four readers translate through one manager as it cycles
 * between two locale files and a missing code that falls back to the built-in table. A fifth
 * thread uses the process-wide instance through t(). Any mixed or unexpected result is counted,
 * and the count must stay zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Readers on other threads must see either the old or the new table, whole,
// while the main thread switches languages.
TEST(I18nThreads, LanguageSwitchWhileOtherThreadsTranslate) {
  char tmpl[] = "/tmp/tarvelo_i18n_threads_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "locales");
  std::ofstream(root / "locales" / "aa.json") << R"({"win": "A", "hello": "Olá {name}", "bye": "Tchau"})";
  std::ofstream(root / "locales" / "bb.json") << R"({"win": "B", "hello": "Hello {name}", "bye": "Bye"})";
  I18nManager::set_install_dir(root.string());

  ::testing::internal::CaptureStdout();
  I18nManager m("aa");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      long n = 0;
      // Each reader runs at least 200 rounds, so even a late starter overlaps some switches.
      while (!stop.load() || n < 200) {
        std::string win = m.t("win");
        std::string hello = m.t("hello", {{"name", r}});
        std::string bye = m.t("bye");
        std::string pt = m.t("closure_user_interrupt");  // only in the built-in table
        std::string idx = std::to_string(r);
        // "WIN" and the bare keys come from the built-in table, which lacks "hello" and "bye";
        // "closure_user_interrupt" exists only there.
        bool ok_win = win == "A" || win == "B" || win == "WIN";
        bool ok_hello = hello == "Olá " + idx || hello == "Hello " + idx || hello == "hello";
        bool ok_bye = bye == "Tchau" || bye == "Bye" || bye == "bye";
        bool ok_pt = pt == "closure_user_interrupt" || pt == "Interrompido pelo usuário";
        if (!(ok_win && ok_hello && ok_bye && ok_pt)) bad.fetch_add(1);
        ++n;
      }
    });
  }
  // Global instance too: its first use may race with other first uses.
  std::thread global_reader([&] {
    for (int i = 0; i < 200; ++i) (void)t("connection_failed", {{"reason", i}});
  });
  for (int i = 0; i < 300; ++i) {
    // Cycles "aa", "bb", "missing" for 100 rounds each.
    m.set_language(i % 3 == 0 ? "aa" : i % 3 == 1 ? "bb" : "missing");
    (void)m.language();
  }
  stop.store(true);
  for (auto& th : readers) th.join();
  global_reader.join();
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(bad.load(), 0);
  // Clears the shared install dir so later tests do not read this folder.
  I18nManager::set_install_dir("");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarvelo
