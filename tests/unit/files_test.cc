/*
 * Checks the limits of readBoundedFile, the readers built on stored files, and the lock and naming
 * rules of writeFileAtomically. One table of unsuitable files serves two tests: the first looks at
 * the error of the bounded read itself, the second at what each reader makes of the same file. The
 * write tests look at the temporary file through a callback that runs before the rename, then at
 * the finished target.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/fd.h"
#include "base/path.h"
#include "core/address_cache.h"
#include "core/config_store.h"
#include "core/status_file.h"
#include "selfupdate/install_source.h"
#include "support/temp_dir.h"

namespace ombrelyte {
namespace {

using test::TempDir;

// Each makes something at `path` that a bounded read must refuse without blocking or holding
// more than the limit in memory.
struct Hostile {
  const char* name;
  std::function<void(const std::string& path)> make;
  // The errno value and the text at the end of the message are checked separately, since callers
  // can see both.
  int errnum;
  std::string reason;
};

// Blanks after the object keep JSON valid, so only the size can be the reason for a refusal.
// `size` must not be below the length of `object`, or the unsigned difference wraps around.
std::string padded(const std::string& object, std::size_t size) {
  return object + std::string(size - object.size(), ' ');
}

const std::vector<Hostile>& hostileFiles() {
  static const std::vector<Hostile> kCases = {
      {"link_to_dev_zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, EINVAL,
       "Not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL,
       "Not a regular file"},
      {"two_mebibytes_of_valid_json",
       [](const std::string& p) {
         // Holds fields for the configuration, the address cache and the status file, so a reader
         // that took it would show a hostname, an address or a state.
         test::writeRaw(p, padded(R"({"hostname":"h.example","ipv4":"192.0.2.1",)"
                                  R"("state":"ok","updatedAt":"2024-01-01T00:00:00Z"})",
                                  2 * kMaxRecordFileBytes));
       },
       EFBIG, "File too large"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, EISDIR,
       "Is a directory"},
  };
  return kCases;
}

TEST(ReadBoundedFileTest, RefusesWhatIsNoRegularFileOfAtMostTheLimit) {
  for (const auto& c : hostileFiles()) {
    // A new directory for each case, because every one creates its file under the same name.
    TempDir dir;
    const std::string path = dir.file("f");
    c.make(path);
    const auto content = readBoundedFile(path, kMaxRecordFileBytes);
    ASSERT_FALSE(content) << c.name;
    EXPECT_EQ(content.error().errnum, c.errnum) << c.name;
    EXPECT_EQ(content.error().message, "read " + path + ": " + c.reason) << c.name;
  }
}

TEST(ReadBoundedFileTest, ReadsAFileOfExactlyTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  const std::string path = dir.write("f", std::string(100, 'x'));
  EXPECT_EQ(readBoundedFile(path, 100).value_or("<refused>"), std::string(100, 'x'));
  const auto longer = readBoundedFile(path, 99);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "read " + path + ": File too large");
  // With a limit of 0 a file with content is refused, while an empty one is read as empty text.
  EXPECT_EQ(readBoundedFile(path, 0).error().errnum, EFBIG);
  EXPECT_EQ(readBoundedFile(dir.write("empty", ""), 0).value_or("<refused>"), "");
  const auto missing = readBoundedFile(dir.file("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + dir.file("missing") + ": No such file or directory");
}

TEST(ReadBoundedFileTest, EveryStoredFileReaderTakesSuchAFileAsUnreadable) {
  for (const auto& c : hostileFiles()) {
    TempDir dir;
    const std::string path = dir.file("f");
    c.make(path);
    // The configuration passes the reason on to the user. The other three readers report no reason
    // and give an empty address, no status, or an unknown source.
    const auto config = ConfigStore(path).load();
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().message,
              "Konfigurationsdatei nicht lesbar (" + path + "): read " + path + ": " + c.reason)
        << c.name;
    EXPECT_EQ(AddressCache(path).addresses().ipv4, "") << c.name;
    EXPECT_FALSE(StatusFile(path, "1.2.3").load()) << c.name;
    EXPECT_EQ(selfupdate::readInstallSource(path), selfupdate::InstallSource::kUnknown) << c.name;
  }
}

TEST(ReadBoundedFileTest, TheInstallSourceMarkerIsAShortWord) {
  TempDir dir;
  // 256 bytes are still read and the padding after the word is ignored; the 257th byte makes the
  // source unknown.
  EXPECT_EQ(selfupdate::readInstallSource(dir.write("short", padded("deb", 256))),
            selfupdate::InstallSource::kDeb);
  EXPECT_EQ(selfupdate::readInstallSource(dir.write("long", padded("deb", 257))),
            selfupdate::InstallSource::kUnknown);
}

TEST(WriteFileAtomicallyTest, TheTemporaryFileIsLockedUntilItIsRenamed) {
  TempDir dir;
  const std::string target = dir.file("target");
  std::string seen;
  // The callback gets the finished temporary file and the descriptor that holds its lock.
  // Returning an empty Status lets the rename go ahead.
  const auto written = writeFileAtomically(
      target, "content", 0755, [&](const std::string& temp, int lockFd) -> Status {
        seen = temp;
        // Nobody else can take the lock, and the descriptor holding it is the file's, read-only.
        const UniqueFd other(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        // flock belongs to the open file description, so a second open in the same process
        // conflicts just as another process would. LOCK_NB makes it fail at once instead of
        // blocking the test.
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        struct stat byPath {};
        struct stat byLock {};
        EXPECT_EQ(::stat(temp.c_str(), &byPath), 0);
        EXPECT_EQ(::fstat(lockFd, &byLock), 0);
        // The same inode: the lock is on the very file that will be renamed, not on one beside it.
        EXPECT_EQ(byPath.st_ino, byLock.st_ino);
        // The mode is already set before the rename, so the target never appears under its name
        // with other permissions.
        EXPECT_EQ(byPath.st_mode & 07777, 0755u);
        EXPECT_EQ(::fcntl(lockFd, F_GETFL) & O_ACCMODE, O_RDONLY);
        return {};
      });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(isTemporaryFileNameFor(baseName(seen), "target")) << seen;
  EXPECT_EQ(test::readFile(target).value_or(""), "content");
  // Renamed with its lock let go.
  const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  // A lock still held after the write would make this attempt fail.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(WriteFileAtomicallyTest, TemporaryNamesAreDotNameDotNumber) {
  EXPECT_TRUE(isTemporaryFileNameFor(".ombrelyte-client.0", "ombrelyte-client"));
  // The largest unsigned 32-bit number is still a valid suffix.
  EXPECT_TRUE(isTemporaryFileNameFor(".ombrelyte-client.4294967295", "ombrelyte-client"));
  // Near misses: no leading dot, no number, a sign or letter in the number, a further dot, or
  // another name.
  for (const char* name :
       {"ombrelyte-client.1", ".ombrelyte-client.", ".ombrelyte-client", ".ombrelyte-client.1a",
        ".ombrelyte-client.-1", ".ombrelyte-client..1", ".ombrelyte-client.1.2",
        ".ombrelyte-clientx.1", "..ombrelyte-client.1", ".ombrelyte-client/.1"}) {
    EXPECT_FALSE(isTemporaryFileNameFor(name, "ombrelyte-client")) << name;
  }
  // An empty target name matches nothing, although "..1" would fit the pattern with an empty name
  // in the middle.
  EXPECT_FALSE(isTemporaryFileNameFor("..1", ""));
}

}  // namespace
}  // namespace ombrelyte
