#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace ombrelyte::selfupdate {

// The folder of one installation: "ombrelyte-update-" + a random suffix in TMPDIR (or /tmp
// when that is empty), with the file that takes the installer's output. That file is locked
// from its creation on, and the lock lasts as long as any process holds the file open: this
// object, the installer that writes to it, and whatever the installer left running. A lock
// that can be taken therefore means for certain that nothing works in the folder any more,
// however long ago and however the daemon that made it ended.
class UpdateDir {
 public:
  // The folder (mode 0700 from mkdtemp) with its locked output file.
  static Result<UpdateDir> create();

  UpdateDir(UpdateDir&& other) noexcept
      : path_(std::exchange(other.path_, {})), output_(std::move(other.output_)) {}
  UpdateDir& operator=(UpdateDir&&) = delete;
  UpdateDir(const UpdateDir&) = delete;
  UpdateDir& operator=(const UpdateDir&) = delete;
  // Removes the folder with everything in it, unless an installer still holds the output file;
  // then the next removeLeftoverUpdateDirs after its end takes it.
  ~UpdateDir();

  const std::string& path() const { return path_; }
  // Where an installer writes its standard output and standard error.
  int outputFd() const { return output_.get(); }

 private:
  UpdateDir(std::string path, UniqueFd output)
      : path_(std::move(path)), output_(std::move(output)) {}
  std::string path_;
  UniqueFd output_;
};

// Removes every update folder in TMPDIR (or /tmp) that belongs to this user and that no
// process works in any more: the remains of a daemon that was stopped or killed while its
// installer ran. Folders whose installer still runs are left alone; failures are ignored.
// However deep a folder's tree, its removal holds a handful of descriptors, never one per
// level, follows no symbolic link and enters no other mount.
//
// Contract: returns within a moment of the cancellation of `ctx` (between two entries of a
// folder at the latest); what is left then, a folder half removed included, is taken by the
// next call.
void removeLeftoverUpdateDirs(const Context& ctx);

}  // namespace ombrelyte::selfupdate
