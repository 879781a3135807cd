/*
 * Checks loading and saving of the configuration file against real files, each test working in a
 * temporary directory of its own. Files are planted with writeFileAtomically() or save(), and the
 * outcome is read back through load(), slurp() and modeOf(), so content and permissions are both
 * judged on disk. Failed saves are provoked by taking away write permission or by blocking the
 * target with a directory; afterwards hiddenFiles() must find no leftover temporary beside the
 * target.
 */
#include "core/config_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// lstat() reports a symbolic link as itself, which the symlink test relies on: stat() would follow
// the link and see a regular file either way.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// An unreadable file yields a marker ending in '>', so the check for a final newline fails instead
// of taking back() of an empty string.
std::string slurp(const std::string& path) { return test::readFile(path).value_or("<unreadable>"); }

// A save's temporary lies beside its target under a dotted name such as ".config.json." plus a
// suffix. The iterator leaves out "." and "..", so these cannot count as leftovers.
std::vector<std::string> hiddenFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

TEST(ConfigStoreTest, MissingFileIsNoConfigAndNoError) {
  TempDir dir;
  auto loaded = ConfigStore(dir.file("config.json")).load();
  // Two layers: the outer result tells error from success, the inner optional tells whether there
  // was a file.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST(ConfigStoreTest, LoadErrors) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("empty.json"), "", 0600));
  auto empty = ConfigStore(dir.file("empty.json")).load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "Konfigurationsdatei ist leer oder ungültig: " + dir.file("empty.json"));

  fs::create_directory(dir.file("adir"));
  auto directory = ConfigStore(dir.file("adir")).load();
  ASSERT_FALSE(directory);
  // A path that exists but cannot be read as a file is a different kind from bad content. It has
  // no position to report, so the detail stays empty, and the text after the colon is left open.
  EXPECT_EQ(directory.error().kind, ConfigLoadError::Kind::kUnreadable);
  EXPECT_EQ(directory.error().detail, "");
  EXPECT_TRUE(directory.error().message.starts_with("Konfigurationsdatei nicht lesbar (" +
                                                    dir.file("adir") + "): "))
      << directory.error().message;
}

TEST(ConfigStoreTest, InvalidFileSaysWhereItBreaks) {
  struct Case {
    const char* name;
    const char* content;
    const char* detail;
  };
  // Lines and columns count from 1 and point at the first character that cannot continue. In
  // {"enableIpv4": ture} the 't' in column 16 may still begin "true", so the error is the 'u' in
  // column 17. A missing comma shows up only where the next key starts. A control character is
  // quoted in escaped form.
  const Case cases[] = {
      {"empty", "", "Die Datei ist leer."},
      {"blanks only", " \n\t\n", "Die Datei ist leer."},
      {"missing comma",
       "{\n  \"hostname\": \"h\",\n  \"apiKey\": \"k\"\n  \"enableIpv4\": true\n}\n",
       "JSON-Syntaxfehler in Zeile 4, Spalte 3 (bei '\"enableIpv4\"')."},
      {"misspelt literal", "{\"enableIpv4\": ture}",
       "JSON-Syntaxfehler in Zeile 1, Spalte 17 (bei 'u')."},
      {"trailing comma", "{\"hostname\": \"h\",}",
       "JSON-Syntaxfehler in Zeile 1, Spalte 18 (bei '}')."},
      // Columns count characters: the umlaut before the typographic quote is one.
      {"typographic quote", "{\n  \"hostname\": \"ä\", \"apiKey\": \xE2\x80\x9Ck\xE2\x80\x9D\n}",
       "JSON-Syntaxfehler in Zeile 2, Spalte 30 (bei '\xE2\x80\x9C')."},
      {"cut short", "{\"hostname\": \"h\"\n",
       "JSON-Syntaxfehler in Zeile 2, Spalte 1 (unerwartetes Dateiende)."},
      {"control character", "{\x1b[2J}", "JSON-Syntaxfehler in Zeile 1, Spalte 2 (bei '\\x1b')."},
      {"wrong type", R"({"updateIntervalMinutes": "5"})",
       "JSON-Wert für \"updateIntervalMinutes\" ist kein ganzzahliger Wert."},
      {"no object", "[]", "JSON-Wert ist kein Objekt."},
  };
  TempDir dir;
  const std::string path = dir.file("config.json");
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFileAtomically(path, c.content, 0600));
    auto loaded = ConfigStore(path).load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, ConfigLoadError::Kind::kInvalid) << c.name;
    // The message is the same for every content; what went wrong stands in the detail alone.
    EXPECT_EQ(loaded.error().message, "Konfigurationsdatei ist leer oder ungültig: " + path)
        << c.name;
    EXPECT_EQ(loaded.error().detail, c.detail) << c.name;
  }
}

TEST(ConfigStoreTest, LoadFillsDefaultsWithoutValidating) {
  TempDir dir;
  ASSERT_TRUE(
      writeFileAtomically(dir.file("config.json"), R"({"hostname":"h.example.org"})", 0600));
  auto loaded = ConfigStore(dir.file("config.json")).load();
  ASSERT_TRUE(loaded && loaded->has_value());
  // The API key is left out of the file and stays empty in the result: load() reports no error for
  // it.
  Config expected = defaultConfig();
  expected.hostname = "h.example.org";
  EXPECT_EQ(**loaded, expected);
}

TEST(ConfigStoreTest, SaveRoundTripUnderAnyUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{0}}) {
    TempDir dir;
    // Neither parent directory exists yet, so save() has to create both levels.
    const std::string path = dir.file("nested/deeper/config.json");
    Config c = defaultConfig();
    c.hostname = "h.example.org";
    c.apiKey = "ombrel_secret";
    c.ipv6DiscoveryUrls.reset();
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test.
    const mode_t old = ::umask(mask);
    auto saved = ConfigStore(path).save(c);
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
    // New directories follow the umask: 0755 becomes 0700 under 077 and stays 0755 under 0. The
    // file is 0600 in both rounds.
    EXPECT_EQ(modeOf(dir.file("nested")) & 07777, 0755u & ~mask);
    // encodeJson() ends at the closing brace, so the newline comes from the save.
    EXPECT_EQ(slurp(path).back(), '\n');
    EXPECT_TRUE(hiddenFiles(dir.file("nested/deeper")).empty());
    auto loaded = ConfigStore(path).load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, c);
  }
}

TEST(ConfigStoreTest, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("config.json");
  ASSERT_TRUE(ConfigStore(path).save(defaultConfig()));
  const std::string before = slurp(path);
  ::chmod(dir.path().c_str(), 0555);
  // Root may write anywhere, so the save runs in a child without root's rights.
  const pid_t pid = ::fork();
  // The child reports only through its exit code: 0 for the expected error, 1 for any other
  // outcome, 3 if it could not give up root. _exit() runs no destructors or exit handlers of the
  // copied test process.
  if (pid == 0) {
    // The group goes first, because after setuid() the process no longer has the right to change
    // it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Config c = defaultConfig();
    c.hostname = "changed";
    auto saved = ConfigStore(path).save(c);
    const std::string prefix = "Konfigurationsdatei konnte nicht geschrieben werden (" + path +
                               "): open " + dir.path() + "/.config.json.";
    ::_exit(!saved && saved.error().message.starts_with(prefix) ? 0 : 1);
  }
  // The child must be finished before the directory becomes writable again, or its save could
  // succeed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(hiddenFiles(dir.path()).empty());
}

TEST(ConfigStoreTest, FailedRenameRemovesTemporary) {
  // A directory at the target makes the final step fail, whatever the user's rights.
  TempDir dir;
  fs::create_directory(dir.file("config.json"));
  // The inner entry keeps the blocking directory from being empty, and its survival shows that the
  // save did not clear the way.
  fs::create_directory(dir.file("config.json/inner"));
  auto saved = ConfigStore(dir.file("config.json")).save(defaultConfig());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      saved.error().message.starts_with("Konfigurationsdatei konnte nicht geschrieben werden"));
  EXPECT_TRUE(hiddenFiles(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir.file("config.json/inner")));
}

TEST(ConfigStoreTest, SymlinkAtTargetIsReplacedAndItsTargetKept) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("elsewhere"), "keep me", 0644));
  // The save must replace the link itself; writing through it would overwrite "elsewhere".
  fs::create_symlink(dir.file("elsewhere"), dir.file("config.json"));
  ASSERT_TRUE(ConfigStore(dir.file("config.json")).save(defaultConfig()));
  EXPECT_TRUE(S_ISREG(modeOf(dir.file("config.json"))));
  EXPECT_EQ(slurp(dir.file("elsewhere")), "keep me");
}

}  // namespace
}  // namespace ombrelyte
