/*
 * Builds real hook directories under a temporary root, with files, links, modes and owners of many
 * kinds, and checks what scanHookDir makes of them. A scan answers on two levels: the directory
 * itself is usable, refused or missing, and in a usable one an entry is either listed as a hook or
 * skipped with a reason. The tests flatten these lists to strings with namesOf and skippedAs and
 * compare them whole, so order and wording count too. Cases that need a foreign owner run as root
 * alone, since changing an owner takes that right.
 */
#include "core/hook_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using test::TempDir;

constexpr const char* kScript = "#!/bin/sh\nexit 0\n";

// Hooks are checked against the test's own user, which is root where the suite normally runs;
// a file given away to nobody then has the wrong owner.
uid_t self() { return ::geteuid(); }

// Another user, who needs no account: only the owner number counts.
constexpr uid_t kOtherUser = 4242;

// lchown changes a link itself and not its target, which the link in the sticky folder below
// depends on. The ASSERT returns from this helper only; the calling test goes on with the failure
// recorded.
void giveToOtherUser(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
}

void giveToNobody(const std::string& path) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
}

// The order of the members matters: dir is built from root.path(), so root must come first. The
// temporary root also holds files that links point to, outside the scanned directory.
struct Hooks {
  TempDir root;
  std::string dir = root.path() + "/hooks.d";
  Hooks() { std::filesystem::create_directory(dir); }
  std::string add(const std::string& name, int mode = 0755) const {
    const std::string path = dir + "/" + name;
    test::writeRaw(path, kScript);
    // Set apart from the writing, so that the umask cannot take away the group and world bits some
    // tests need.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
    return path;
  }
  // The expected owner is the user running the test, so that files made here pass the owner check
  // without root.
  HookDirScan scan() const { return scanHookDir(dir, self()); }
};

std::vector<std::string> namesOf(const HookDirScan& scan) {
  std::vector<std::string> out;
  for (const auto& h : scan.hooks) out.push_back(h.name);
  return out;
}

std::vector<std::string> skippedAs(const HookDirScan& scan) {
  std::vector<std::string> out;
  for (const auto& s : scan.skipped) out.push_back(s.name + ": " + s.reason);
  return out;
}

TEST(HookDirTest, RunsHooksInByteOrderOfTheirNames) {
  Hooks hooks;
  // The names are added out of order on purpose. Compared by bytes, digits come before capitals
  // and capitals before small letters; "9" follows "50-ntfy" because '9' is greater than '5', not
  // because of its numeric value.
  for (const char* name : {"50-ntfy", "10-wireguard", "Z_last", "9", "a-b_C"}) hooks.add(name);
  const HookDirScan scan = hooks.scan();
  EXPECT_EQ(scan.dir, HookDirScan::Dir::kUsable);
  EXPECT_EQ(namesOf(scan),
            (std::vector<std::string>{"10-wireguard", "50-ntfy", "9", "Z_last", "a-b_C"}));
  EXPECT_TRUE(scan.skipped.empty());
}

TEST(HookDirTest, SkipsWhatBreaksTheRulesWithItsReason) {
  Hooks hooks;
  hooks.add("ok");
  for (const char* name : {"hook.bak", "hook~", "hook.dpkg-old", ".hidden", "mit blank"}) {
    hooks.add(name);
  }
  hooks.add("group-writable", 0775);
  hooks.add("world-writable", 0757);
  hooks.add("not-executable", 0644);
  // The mode is executable and a umask can only narrow it, so it is the file type that rules the
  // fifo out. Opening one for reading could block until a writer comes, so a scan must not do that
  // blindly.
  ASSERT_EQ(::mkfifo((hooks.dir + "/fifo").c_str(), 0755), 0);
  std::filesystem::create_directory(hooks.dir + "/directory");
  // A link counts as what it points to.
  const std::string writable = hooks.root.write("writable-target", kScript, 0777);
  std::filesystem::create_symlink(writable, hooks.dir + "/link-to-writable");
  const std::string good = hooks.root.write("good-target", kScript, 0755);
  std::filesystem::create_symlink(good, hooks.dir + "/link-to-good");
  // The target is never created, which makes the entry unreadable instead of just absent: it has
  // to be reported.
  std::filesystem::create_symlink(hooks.root.path() + "/missing", hooks.dir + "/dangling");

  const HookDirScan scan = hooks.scan();
  EXPECT_EQ(namesOf(scan), (std::vector<std::string>{"link-to-good", "ok"}));
  const std::string name = "Name nicht zulässig (nur Buchstaben, Ziffern, _ und -)";
  // The skipped entries are expected sorted by name, not grouped by reason. Links appear under
  // their own names, with the reason found at the target.
  EXPECT_EQ(skippedAs(scan), (std::vector<std::string>{
                                 ".hidden: " + name,
                                 "dangling: nicht lesbar: No such file or directory",
                                 "directory: keine reguläre Datei",
                                 "fifo: keine reguläre Datei",
                                 "group-writable: für Gruppe oder andere beschreibbar",
                                 "hook.bak: " + name,
                                 "hook.dpkg-old: " + name,
                                 "hook~: " + name,
                                 "link-to-writable: für Gruppe oder andere beschreibbar",
                                 "mit blank: " + name,
                                 "not-executable: nicht ausführbar",
                                 "world-writable: für Gruppe oder andere beschreibbar",
                             }));
}

TEST(HookDirTest, SkipsAHookOfAnotherOwnerAlsoBehindALink) {
  if (self() != 0) GTEST_SKIP() << "giving a file away needs root";
  Hooks hooks;
  giveToNobody(hooks.add("foreign"));
  // The link in the hooks directory belongs to the test's user; only the target is foreign, so a
  // check of the link alone would let it pass.
  const std::string target = hooks.root.write("foreign-target", kScript, 0755);
  giveToNobody(target);
  std::filesystem::create_symlink(target, hooks.dir + "/link");
  EXPECT_EQ(skippedAs(hooks.scan()),
            (std::vector<std::string>{"foreign: gehört nicht root", "link: gehört nicht root"}));
}

TEST(HookDirTest, RefusesADirectoryThatOthersCouldWriteOrThatIsNoDirectory) {
  struct Case {
    const char* name;
    int mode;
    bool foreign;
    const char* refusal;
  };
  for (const Case& c : {Case{"group-writable", 0775, false, "für Gruppe oder andere beschreibbar"},
                        Case{"world-writable", 01777, false, "für Gruppe oder andere beschreibbar"},
                        Case{"foreign", 0755, true, "gehört nicht root"}}) {
    SCOPED_TRACE(c.name);
    if (c.foreign && self() != 0) continue;
    Hooks hooks;
    // A flawless hook lies inside, so the empty lists below prove that a refusal stops the reading
    // of entries and not that there was nothing to find.
    hooks.add("hook");
    std::filesystem::permissions(hooks.dir, static_cast<std::filesystem::perms>(c.mode));
    if (c.foreign) giveToNobody(hooks.dir);
    const HookDirScan scan = hooks.scan();
    EXPECT_EQ(scan.dir, HookDirScan::Dir::kRefused);
    EXPECT_EQ(scan.refusal, c.refusal);
    EXPECT_TRUE(scan.hooks.empty());
    EXPECT_TRUE(scan.skipped.empty());
  }
  TempDir root;
  // A regular file stands where the directory should be.
  const std::string file = root.write("hooks.d", kScript);
  EXPECT_EQ(scanHookDir(file, self()).refusal, "kein Verzeichnis");
}

// Whoever may rename in a folder on the way to a linked hook can put their own file behind the
// checked name, however the file itself is owned; a sticky folder lets nobody rename what is
// not theirs, so only the links in it that they own count against it.
TEST(HookDirTest, ChecksEveryFolderAndLinkOnTheWayToALinkedHook) {
  Hooks hooks;
  // Resolved once up front because the expected reasons contain this path: were the temporary
  // directory itself reached through a link, the unresolved spelling would not match.
  const std::string base = std::filesystem::canonical(hooks.root.path());
  const auto folder = [&](const std::string& name, int mode) {
    std::filesystem::create_directories(base + "/" + name);
    std::filesystem::permissions(base + "/" + name, static_cast<std::filesystem::perms>(mode));
    return base + "/" + name;
  };
  const auto link = [&](const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, hooks.dir + "/" + name);
  };
  folder("lib", 0755);
  hooks.root.write("lib/hook", kScript, 0755);
  // A relative target is resolved from the folder holding the link, so from hooks.d this leads to
  // lib/hook beside it.
  link("relative", "../lib/hook");
  link("through-dots", base + "/lib/./../lib/hook");
  folder("open", 0777);
  hooks.root.write("open/hook", kScript, 0755);
  link("open-folder", base + "/open/hook");
  folder("sticky", 01777);
  hooks.root.write("sticky/hook", kScript, 0755);
  link("sticky-folder", base + "/sticky/hook");
  // The link names itself, so following it never ends and the system gives up with an error.
  link("loop", "loop");
  std::vector<std::string> runs = {"relative", "sticky-folder", "through-dots"};
  std::vector<std::string> skipped = {
      "loop: nicht lesbar: Too many levels of symbolic links",
      "open-folder: Verzeichnis " + base + "/open im Pfad für Gruppe oder andere beschreibbar",
  };
  if (self() == 0) {
    // The folder changes hands before its contents are written; that works because root may write
    // there regardless of the owner.
    giveToOtherUser(folder("foreign", 0755));
    // The inner folder still belongs to root, yet the hook in it must be skipped as well: the
    // owner of "foreign" could rename "inner" away. The reason therefore names the grandparent,
    // not the parent.
    folder("foreign/inner", 0755);
    hooks.root.write("foreign/hook", kScript, 0755);
    hooks.root.write("foreign/inner/hook", kScript, 0755);
    link("foreign-parent", base + "/foreign/hook");
    link("foreign-grandparent", base + "/foreign/inner/hook");
    // Their link in the sticky folder leads to a good file, but they may point it elsewhere.
    std::filesystem::create_symlink("../lib/hook", base + "/sticky/theirs");
    giveToOtherUser(base + "/sticky/theirs");
    link("their-link", base + "/sticky/theirs");
    const std::string foreign = "Verzeichnis " + base + "/foreign im Pfad gehört nicht root";
    skipped.push_back("foreign-grandparent: " + foreign);
    skipped.push_back("foreign-parent: " + foreign);
    skipped.push_back("their-link: Link " + base + "/sticky/theirs im Pfad gehört nicht root");
  }
  // The root cases were appended at the end, while the scan reports by name.
  std::ranges::sort(skipped);
  const HookDirScan scan = hooks.scan();
  EXPECT_EQ(namesOf(scan), runs);
  EXPECT_EQ(skippedAs(scan), skipped);
}

TEST(HookDirTest, ALinkedDirectoryIsCheckedAlongItsWay) {
  if (self() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TempDir root;
  const std::string base = std::filesystem::canonical(root.path());
  // Parents come before their children, as create_directory makes one level at a time.
  for (const char* dir : {"lib", "lib/hooks", "foreign", "foreign/hooks"}) {
    std::filesystem::create_directory(base + "/" + dir);
  }
  root.write("lib/hooks/hook", kScript, 0755);
  root.write("foreign/hooks/hook", kScript, 0755);
  giveToOtherUser(base + "/foreign");
  std::filesystem::create_symlink(base + "/lib/hooks", base + "/good.d");
  // Relative to the temporary root in which the link lies.
  std::filesystem::create_symlink("foreign/hooks", base + "/foreign.d");

  EXPECT_EQ(namesOf(scanHookDir(base + "/good.d", self())), (std::vector<std::string>{"hook"}));
  const HookDirScan scan = scanHookDir(base + "/foreign.d", self());
  EXPECT_EQ(scan.dir, HookDirScan::Dir::kRefused);
  // The hooks folder itself is still the test user's own; it is refused for the folder above it,
  // with the wording used for a linked hook.
  EXPECT_EQ(scan.refusal, "Verzeichnis " + base + "/foreign im Pfad gehört nicht root");
  EXPECT_TRUE(scan.hooks.empty());
}

TEST(HookDirTest, AMissingDirectoryHoldsNothing) {
  TempDir root;
  const HookDirScan scan = scanHookDir(root.path() + "/hooks.d", self());
  // Missing is a state of its own, distinct from refused, so a caller can tell an absent directory
  // from a bad one.
  EXPECT_EQ(scan.dir, HookDirScan::Dir::kMissing);
  EXPECT_TRUE(scan.hooks.empty());
  EXPECT_TRUE(scan.skipped.empty());
}

}  // namespace
}  // namespace ombrelyte
