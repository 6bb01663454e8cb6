/*
 * Tests the version record: format_version padding, iso_local_timestamp, VersionManager reading a
 * JSON record from one path and writing it to another, and the built maintenance programs run as
 * child processes. In the VersionManager tests, a ManualClock installed with set_clock fixes the
 * time, so the written last_updated can be predicted; TearDown puts the previous clock back. The
 * program tests fork, redirect the child's output into files in its working folder, exec a binary
 * found through TARVELO_BINARY_DIR, then read the files back. Every test works inside TempDir
 * folders that are removed when they go out of scope.
 */
#include "foundation/version_record.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. If the file cannot be opened, rdbuf() is null, the insertion
// fails, and the result is an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode and truncation make the file hold exactly the given text, with no newline
// conversion.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// "2024-05-06T07:08:09", optionally followed by ".123456".
bool is_iso_local(const std::string& text) {
  // In a mask, '#' accepts any digit; every other character must match literally.
  const std::string whole = "####-##-##T##:##:##", fraction = ".######";
  auto matches = [&](const std::string& mask, std::size_t at) {
    for (std::size_t i = 0; i < mask.size(); ++i) {
      // Indexing is in range because the callers check the length first, and && stops before an
      // out-of-range call.
      const char c = text[at + i];
      if (mask[i] == '#' ? !(c >= '0' && c <= '9') : c != mask[i]) return false;
    }
    return true;
  };
  // Accepts only 19 characters (date and time) or 26 (plus a dot and six digits); any other length
  // is rejected.
  if (text.size() == whole.size()) return matches(whole, 0);
  return text.size() == whole.size() + fraction.size() && matches(whole, 0) &&
         matches(fraction, whole.size());
}

// Creates a unique folder under the system temp directory and removes it, with all its contents,
// on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-version-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Uses the same layout the manager writes (two-space indent, one member per line), so a rewritten
// record can be compared byte for byte. kMinimalRecord holds only the three mandatory numbers.
const char* kFullRecord =
    "{\n  \"major\": 2,\n  \"minor\": 4,\n  \"patch\": 22,\n"
    "  \"last_updated\": \"2024-05-06T07:08:09.123456\",\n  \"description\": \"Versão antiga\"\n}";
const char* kMinimalRecord = "{\"major\": 2, \"minor\": 4, \"patch\": 22}";

// ---------------------------------------------------------------- the record

TEST(VersionText, PadsMinorAndPatchWithoutCutting) {
  // Minor is padded to two digits and patch to three; wider values are kept in full rather than
  // cut.
  EXPECT_EQ(format_version(2, 4, 22), "2.04.022");
  EXPECT_EQ(format_version(2, 123, 22), "2.123.022");
  EXPECT_EQ(format_version(10, 0, 1234), "10.00.1234");
  EXPECT_EQ(format_version(0, 0, 0), "0.00.000");
}

TEST(VersionText, TimestampLeavesOutAZeroFraction) {
  // The fraction is printed as six digits and left out when it is zero. Rounding to microseconds
  // carries .9999999 into the next whole second and turns .0000001 into no fraction.
  const std::string with_fraction = iso_local_timestamp(1700000000.25);
  EXPECT_TRUE(is_iso_local(with_fraction)) << with_fraction;
  // The first 19 characters are the date and time, so what follows is the fraction.
  EXPECT_EQ(with_fraction.substr(19), ".250000");
  const std::string whole = iso_local_timestamp(1700000000.0);
  EXPECT_TRUE(is_iso_local(whole) && whole.size() == 19) << whole;
  EXPECT_EQ(iso_local_timestamp(1700000000.9999999), iso_local_timestamp(1700000001.0));
  EXPECT_EQ(iso_local_timestamp(1700000000.0), iso_local_timestamp(1700000000.0000001));
}

class VersionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // set_clock returns the clock it replaces; it is kept so TearDown can restore it.
    previous_ = set_clock(std::make_shared<ManualClock>(1700000000.5));
    file_ = dir_.path() / "version.json";
  }
  void TearDown() override { set_clock(previous_); }

  // Writes the text, then builds a manager that reads and writes that same file.
  VersionManager load(const std::string& text) {
    spit(file_, text);
    return VersionManager(file_, file_);
  }

  TempDir dir_;
  fs::path file_;
  std::shared_ptr<Clock> previous_;
};

// increment_minor resets patch to zero; increment_major resets both minor and patch.
TEST_F(VersionManagerTest, IncrementsRewriteTheRecord) {
  auto m = load(kFullRecord);
  EXPECT_EQ(m.get_version_string(), "2.04.022");
  EXPECT_EQ(m.increment_minor(), "2.05.000");
  const std::string stamp = iso_local_timestamp(1700000000.5);
  // The rewrite keeps the member order and sets last_updated to the manual clock's time of
  // 1700000000.5.
  EXPECT_EQ(slurp(file_), "{\n  \"major\": 2,\n  \"minor\": 5,\n  \"patch\": 0,\n  \"last_updated\": \"" +
                              stamp + "\",\n  \"description\": \"Versão antiga\"\n}");
  EXPECT_EQ(m.increment_major("Nova"), "3.00.000");
  EXPECT_EQ(m.increment_patch(), "3.00.001");
  EXPECT_EQ(m.set_version(7, 1, 9, ""), "7.01.009");

  // A fresh manager reads the file back, proving what actually reached the disk rather than what
  // is held in memory.
  const VersionInfo info = VersionManager(file_, file_).get_version_info();
  EXPECT_EQ(info.version, "7.01.009");
  EXPECT_EQ(info.description, "Nova");  // an empty description leaves the earlier one
  EXPECT_EQ(info.last_updated, stamp);
}

// Members the manager does not use stay in place and are re-indented, nested ones included. The
// missing description and last_updated are appended after all existing members, description first.
// Non-ASCII text is written without escapes.
TEST_F(VersionManagerTest, UnknownMembersStayAndNewOnesGoLastDescriptionFirst) {
  auto m = load("{\"name\": \"Tarvelo\", \"major\": 1, \"build\": {\"n\": [1, 2]}, \"minor\": 0, \"patch\": 9}");
  EXPECT_EQ(m.increment_patch("Ação"), "1.00.010");
  EXPECT_EQ(slurp(file_),
            "{\n  \"name\": \"Tarvelo\",\n  \"major\": 1,\n  \"build\": {\n    \"n\": [\n      1,\n      2\n"
            "    ]\n  },\n  \"minor\": 0,\n  \"patch\": 10,\n  \"description\": \"Ação\",\n"
            "  \"last_updated\": \"" + iso_local_timestamp(1700000000.5) + "\"\n}");
}

// Missing optional members read as empty strings. The default commit message still ends with " - "
// when no text is given.
TEST_F(VersionManagerTest, OnlyMandatoryMembers) {
  auto m = load(kMinimalRecord);
  const VersionInfo info = m.get_version_info();
  EXPECT_EQ(info.version, "2.04.022");
  EXPECT_EQ(info.major, 2);
  EXPECT_EQ(info.minor, 4);
  EXPECT_EQ(info.patch, 22);
  EXPECT_EQ(info.last_updated, "");
  EXPECT_EQ(info.description, "");
  EXPECT_EQ(m.get_commit_message(), "Version 2.04.022 - ");
  EXPECT_EQ(m.get_commit_message("Fix"), "Fix (v2.04.022)");
}

// A missing file is reported with its full path. A record that lacks a mandatory member, or is not
// an object at all, gets the missing-fields message. Malformed or empty text surfaces the parser's
// "parse error" wording.
TEST_F(VersionManagerTest, LoadFailures) {
  try {
    VersionManager(dir_.path() / "absent.json", file_);
    FAIL() << "no error";
  } catch (const VersionError& e) {
    EXPECT_EQ(std::string(e.what()), "version.json não encontrado em: " + (dir_.path() / "absent.json").string());
  }
  for (const char* text : {"{\"major\": 1, \"minor\": 2}", "[1, 2, 3]", "7"}) {
    SCOPED_TRACE(text);
    try {
      load(text);
      FAIL() << "no error";
    } catch (const VersionError& e) {
      EXPECT_STREQ(e.what(), "version.json inválido - campos obrigatórios ausentes");
    }
  }
  for (const char* text : {"{not json", "", "{\"major\": 1, \"minor\": 2, \"patch\": 3"}) {
    SCOPED_TRACE(text);
    try {
      load(text);
      FAIL() << "no error";
    } catch (const VersionError& e) {
      EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
  }
}

// Loading accepts these records; only reading the numbers fails. Strings, fractions and booleans
// are all rejected then.
TEST_F(VersionManagerTest, NumbersThatAreNotWholeFailWhenRead) {
  for (const char* text : {"{\"major\": 2, \"minor\": \"4\", \"patch\": 22}",
                           "{\"major\": 2, \"minor\": 4, \"patch\": 2.5}",
                           "{\"major\": true, \"minor\": 4, \"patch\": 2}"}) {
    SCOPED_TRACE(text);
    auto m = load(text);  // loading does not look at the types
    EXPECT_THROW(m.get_version_string(), VersionError);
    EXPECT_THROW(m.increment_patch(), VersionError);
  }
}

// The read path and the write path differ, and the write folder does not exist. The increment
// changes the numbers in memory before the write fails, so the manager reports 2.05.000 while the
// file it read stays unchanged.
TEST_F(VersionManagerTest, FailedWriteReachesTheCallerWithNumbersAlreadyChanged) {
  spit(file_, kMinimalRecord);
  VersionManager m(file_, dir_.path() / "missing-folder" / "version.json");
  EXPECT_THROW(m.increment_minor(), VersionError);
  EXPECT_EQ(m.get_version_string(), "2.05.000");
  EXPECT_EQ(slurp(file_), kMinimalRecord);
}

// ------------------------------------------------------- the maintenance command

struct ProgramRun {
  // Stays -1 unless the child exits normally; a death by signal is never reported as a status.
  int status = -1;
  std::string out;
  std::string err;
};

// A program of the build folder (which holds the version record beside them).
fs::path built_program(const std::string& name) {
  // When the variable is unset, the result is an empty path; callers test it with fs::exists.
  const char* dir = std::getenv("TARVELO_BINARY_DIR");
  return dir ? fs::path(dir) / name : fs::path();
}
fs::path version_control_binary() { return built_program("version_control"); }

// Runs the binary with its working folder set to cwd and stdin from /dev/null, captures stdout and
// stderr through files in cwd, and waits for it to finish.
ProgramRun run_in(const fs::path& cwd, const fs::path& binary, const std::vector<std::string>& args) {
  const fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Every failure in the child exits with 127 through _exit, so the forked copy of the test
    // process never returns into the test runner.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int i = ::open("/dev/null", O_RDONLY);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    std::vector<char*> argv;
    std::string self = binary.string();
    argv.push_back(self.data());
    // execv takes non-const char pointers, so the arguments are copied into strings the child can
    // hand out.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ProgramRun r;
  int wstatus = 0;
  // Only a normal exit sets the status.
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  // The files are read after the child has finished, then removed, so later checks on the folder's
  // contents see only what the program itself made.
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

// The exact help text the program prints. self is its argv[0], which run_in sets to the binary's
// path.
std::string help_text(const std::string& self) {
  return "🔧 Controle de Versão Manual\n" + std::string(40, '=') +
         "\n"
         "Comandos disponíveis:\n"
         "  major [descrição]     - Incrementa versão principal (ex: 2.00.000 → 3.00.000)\n"
         "  minor [descrição]     - Incrementa versão secundária (ex: 2.00.000 → 2.01.000)\n"
         "  set X.Y.Z [descrição] - Define versão específica (ex: set 2.05.100)\n"
         "  info                  - Mostra informações da versão atual\n"
         "  help                  - Mostra esta ajuda\n"
         "\n"
         "Exemplos:\n"
         "  " + self + " major \"Nova funcionalidade principal\"\n"
         "  " + self + " minor \"Melhorias na interface\"\n"
         "  " + self + " set 2.05.100 \"Versão específica\"\n"
         "  " + self + " info\n";
}

class VersionControlProgram : public ::testing::Test {
 protected:
  // The binary is copied into its own empty folder, so the only record it can find is the one in
  // the working folder.
  void SetUp() override {
    const fs::path built = version_control_binary();
    if (built.empty() || !fs::exists(built)) GTEST_FAIL() << "version_control not found: " << built;
    // A copy with no record beside it: the working folder's record is the one read.
    binary_ = bin_.path() / "version_control";
    fs::copy_file(built, binary_);
    record_ = dir_.path() / "version.json";
  }
  // Runs the copied binary with the record's folder as its working folder.
  ProgramRun run(const std::vector<std::string>& args) { return run_in(dir_.path(), binary_, args); }
  // The record's numbers and description, read back as the program wrote them.
  VersionInfo written() { return VersionManager(record_, record_).get_version_info(); }

  TempDir dir_;
  TempDir bin_;
  fs::path binary_;
  fs::path record_;
};

// No arguments prints the help with status 1. "help" in any letter case gives status 0. An unknown
// command is echoed in lower case before the help, and no record is created.
TEST_F(VersionControlProgram, HelpAndUnknownWords) {
  const std::string help = help_text(binary_.string());
  ProgramRun r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, help);

  for (const char* word : {"help", "HeLp"}) {
    r = run({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, help) << word;
  }

  r = run({"Publish", "now"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Comando desconhecido: publish\n" + help);
  EXPECT_FALSE(fs::exists(record_));
}

// info only reads the record. An empty description omits the description line, while the
// last-update line is printed even when empty.
TEST_F(VersionControlProgram, InfoBlock) {
  spit(record_, kFullRecord);
  ProgramRun r = run({"info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "📋 Informações da Versão Atual\n" + std::string(35, '=') +
                       "\nVersão: 2.04.022\nMajor: 2\nMinor: 4\nPatch: 22\n"
                       "Última atualização: 2024-05-06T07:08:09.123456\nDescrição: Versão antiga\n");
  EXPECT_EQ(slurp(record_), kFullRecord);

  spit(record_, kMinimalRecord);
  r = run({"INFO"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "📋 Informações da Versão Atual\n" + std::string(35, '=') +
                       "\nVersão: 2.04.022\nMajor: 2\nMinor: 4\nPatch: 22\nÚltima atualização: \n");
}

// minor keeps the earlier description. The child process runs on the real clock, not the manual
// one, so the new stamp is only checked to be well formed and different. The words after major are
// joined with single spaces into the description.
TEST_F(VersionControlProgram, MajorAndMinor) {
  spit(record_, kFullRecord);
  ProgramRun r = run({"minor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "📈 Versão secundária incrementada!\n📈 Nova versão: 2.05.000\n");
  VersionInfo v = written();
  EXPECT_EQ(v.version, "2.05.000");
  EXPECT_EQ(v.description, "Versão antiga");
  EXPECT_NE(v.last_updated, "2024-05-06T07:08:09.123456");
  EXPECT_TRUE(is_iso_local(v.last_updated)) << v.last_updated;

  r = run({"MAJOR", "Nova", "fase"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "🚀 Versão principal incrementada!\n📈 Nova versão: 3.00.000\n📝 Descrição: Nova fase\n");
  v = written();
  EXPECT_EQ(v.version, "3.00.000");
  EXPECT_EQ(v.description, "Nova fase");
}

// Every word after the command, including the version word itself, forms the description. Each
// part is read as a number that tolerates a leading space, a plus sign and leading zeros: " 07.+1
// .0003" becomes 7.1.3.
TEST_F(VersionControlProgram, SetTakesEveryWordAfterTheCommandAsDescription) {
  spit(record_, kMinimalRecord);
  ProgramRun r = run({"set", "2.05.100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "🔧 Versão definida manualmente!\n📈 Nova versão: 2.05.100\n📝 Descrição: 2.05.100\n");
  EXPECT_EQ(written().description, "2.05.100");

  r = run({"Set", " 07.+1 .0003", "Ajuste", "fino"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "🔧 Versão definida manualmente!\n📈 Nova versão: 7.01.003\n📝 Descrição:  07.+1 .0003 Ajuste fino\n");
  EXPECT_EQ(written().version, "7.01.003");
}

// Each misuse exits with status 1 and leaves the record untouched. The cases are: no version word,
// a word that does not split into exactly three parts, and parts that are empty, non-numeric, in
// exponent form, or too large to read.
TEST_F(VersionControlProgram, SetErrors) {
  spit(record_, kMinimalRecord);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"set"}, "❌ Erro: Especifique a versão no formato X.Y.Z\nExemplo: " + binary_.string() + " set 2.05.100\n"},
      {{"set", "2.5"}, "❌ Erro: Versão deve estar no formato X.Y.Z\n"},
      {{"set", "2.5.1.0", "x"}, "❌ Erro: Versão deve estar no formato X.Y.Z\n"},
      {{"set", ""}, "❌ Erro: Versão deve estar no formato X.Y.Z\n"},
      {{"set", "2.x.1"}, "❌ Erro: Versão deve conter apenas números\n"},
      {{"set", "2..1"}, "❌ Erro: Versão deve conter apenas números\n"},
      {{"set", "2.1e2.1"}, "❌ Erro: Versão deve conter apenas números\n"},
      {{"set", "99999999999999999999.1.1"}, "❌ Erro: Versão deve conter apenas números\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(slurp(record_), kMinimalRecord);
}

// With no record, the not-found error goes to stderr and stdout stays empty. set also fails and
// does not create a record. Parse and missing-field errors likewise go to stderr and leave the
// file unchanged.
TEST_F(VersionControlProgram, MissingOrInvalidRecord) {
  for (const char* word : {"info", "major", "minor"}) {
    const ProgramRun r = run({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_NE(r.err.find("version.json não encontrado em: " + record_.string()), std::string::npos) << r.err;
  }
  const ProgramRun set = run({"set", "1.2.3"});
  EXPECT_EQ(set.status, 1);
  EXPECT_FALSE(fs::exists(record_));

  spit(record_, "{\"major\": 1");
  ProgramRun r = run({"info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parse error"), std::string::npos) << r.err;

  spit(record_, "{\"major\": 1, \"patch\": 0}");
  r = run({"minor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("version.json inválido - campos obrigatórios ausentes"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(record_), "{\"major\": 1, \"patch\": 0}");
}

// The working folder's version.json is a directory, so the record is read from beside the
// executable, and writing to the working folder then fails. The loop checks that nothing besides
// that directory is left in the working folder.
TEST_F(VersionControlProgram, FailedWriteFailsAndLeavesTheReadRecord) {
  // Installed beside the executable, with a folder in the way of the working record.
  const fs::path app = dir_.path() / "app", work = dir_.path() / "work";
  fs::create_directories(app);
  fs::create_directories(work / "version.json" / "inside");
  fs::copy_file(binary_, app / "version_control");
  spit(app / "version.json", kMinimalRecord);

  const ProgramRun r = run_in(work, app / "version_control", {"major"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(".json"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(app / "version.json"), kMinimalRecord);
  EXPECT_TRUE(fs::is_directory(work / "version.json" / "inside"));
  for (const auto& entry : fs::directory_iterator(work)) {
    EXPECT_EQ(entry.path().filename(), "version.json") << "left behind: " << entry.path();
  }
}

// Installed beside the executable, the record is read from there while the
// working folder has none; changes go to the working folder.
TEST_F(VersionControlProgram, ReadsBesideTheExecutableWritesTheWorkingFolder) {
  const fs::path app = dir_.path() / "app", work = dir_.path() / "work";
  fs::create_directories(app);
  fs::create_directories(work);
  fs::copy_file(binary_, app / "version_control");
  spit(app / "version.json", "{\"major\": 4, \"minor\": 1, \"patch\": 2}");

  ProgramRun r = run_in(work, app / "version_control", {"info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Versão: 4.01.002\n"), std::string::npos) << r.out;

  r = run_in(work, app / "version_control", {"minor", "Empacotado"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("📈 Nova versão: 4.02.000\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(app / "version.json"), "{\"major\": 4, \"minor\": 1, \"patch\": 2}");
  const VersionInfo v = VersionManager(work / "version.json", work / "version.json").get_version_info();
  EXPECT_EQ(v.version, "4.02.000");
  EXPECT_EQ(v.description, "Empacotado");
}

// ------------------------------------------------------ the module run by itself

TEST(VersionModuleProgram, PrintsTheVersionAndTheInformationMap) {
  const fs::path built = built_program("tarvelo_version");
  ASSERT_TRUE(fs::exists(built)) << built;
  TempDir app, work;
  fs::copy_file(built, app.path() / "tarvelo_version");
  const fs::path program = app.path() / "tarvelo_version";

  spit(work.path() / "version.json", kFullRecord);
  ProgramRun r = run_in(work.path(), program, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Versão atual: 2.04.022\n"
            "Informações: {\"version\": \"2.04.022\", \"major\": 2, \"minor\": 4, \"patch\": 22, "
            "\"last_updated\": \"2024-05-06T07:08:09.123456\", \"description\": \"Versão antiga\"}\n");
  EXPECT_EQ(slurp(work.path() / "version.json"), kFullRecord);

  spit(work.path() / "version.json", kMinimalRecord);
  r = run_in(work.path(), program, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"last_updated\": \"\", \"description\": \"\"}\n"), std::string::npos) << r.out;

  fs::remove(work.path() / "version.json");
  r = run_in(work.path(), program, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("version.json não encontrado em: "), std::string::npos) << r.err;
}

// Started from any folder, the built programs read the checkout's record
// beside themselves: none needs a copy in the working folder.
TEST(BuiltPrograms, FindTheVersionRecordFromAnyFolder) {
  const char* src = std::getenv("TARVELO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string version = VersionManager(fs::path(src) / "version.json", fs::path(src) / "version.json")
                                  .get_version_string();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tarvelo_version", {}, "Versão atual: " + version + "\n"},
      {"version_control", {"info"}, "Versão: " + version + "\n"},
      {"tarvelo", {"--help"}, "Tarvelo Trading Bot - Sistema modular"},
  };
  TempDir work;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = built_program(c.program);
    ASSERT_TRUE(fs::exists(program)) << program;
    const ProgramRun r = run_in(work.path(), program, c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    // None of the programs may print an error marker in its output.
    EXPECT_EQ(r.out.find("ERRO"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// A user's folder with a record of its own: every program shows it and
// version_control raises it there, so bumps add up; the record beside the
// programs is neither shown nor changed.
TEST(BuiltPrograms, ShowAndRaiseTheWorkingFoldersOwnRecord) {
  const char* src = std::getenv("TARVELO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string installed = slurp(fs::path(src) / "version.json");
  TempDir work;
  spit(work.path() / "version.json", kFullRecord);  // 2.04.022

  ProgramRun r = run_in(work.path(), built_program("version_control"), {"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Versão: 2.04.022\n"), std::string::npos) << r.out;
  r = run_in(work.path(), built_program("version_control"), {"minor"});
  EXPECT_NE(r.out.find("📈 Nova versão: 2.05.000\n"), std::string::npos) << r.out << r.err;
  r = run_in(work.path(), built_program("version_control"), {"minor", "Segunda"});
  EXPECT_NE(r.out.find("📈 Nova versão: 2.06.000\n"), std::string::npos) << r.out << r.err;
  const VersionInfo v = VersionManager(work.path() / "version.json", work.path() / "version.json").get_version_info();
  EXPECT_EQ(v.version, "2.06.000");
  EXPECT_EQ(v.description, "Segunda");

  r = run_in(work.path(), built_program("tarvelo_version"), {});
  EXPECT_NE(r.out.find("Versão atual: 2.06.000\n"), std::string::npos) << r.out << r.err;
  // The trading program's opening banner (a test run: no broker is reached).
  r = run_in(work.path(), built_program("tarvelo"), {"--test"});
  EXPECT_NE(r.out.find("v2.06.000"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(slurp(fs::path(src) / "version.json"), installed);
}

// The repository's own record is valid.
TEST(RepositoryRecord, Loads) {
  const char* src = std::getenv("TARVELO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path p = fs::path(src) / "version.json";
  const VersionInfo v = VersionManager(p, p).get_version_info();
  EXPECT_FALSE(v.version.empty());
}

}  // namespace
}  // namespace tarvelo
