// Where a written picture goes, without destroying what it should not: a
// regular file is replaced by renaming a finished temporary file over it;
// a symlink is followed and its target written the same way; a file with
// more than one hard link is written in place so every name sees the new
// picture; a device, FIFO or socket is written straight through; the input
// file is never the output.
#ifndef HOST_OUTPUTFILE_H_
#define HOST_OUTPUTFILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace qzhost {

// A file's identity, to tell when an output path names the input.
struct FileIdentity {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
};
FileIdentity identityOfFd(int fd);
FileIdentity identityOfPath(const std::string& path);

// How OutputFile writes its path.
enum class OutputMode {
  kNewFile,   // nothing there: a temporary file renamed into place
  kReplace,   // a regular file: the same, keeping its permission bits
  kInPlace,   // a regular file with other hard links: truncated and written
  kStraight,  // a device, FIFO or socket: opened and written, no rename
};

// Follows symlinks in the last component of path (up to 40); the result
// names what a write to path reaches, and may not exist yet.
bool resolveOutputPath(const std::string& path,
                       std::string& target,
                       std::string& error);

// True when path, followed through its symlinks, is the input file.
bool isSameFile(const std::string& path, const FileIdentity& input);

class OutputFile {
 public:
  OutputFile() = default;
  // Abandons a file that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens what path leads to. input, when valid, is the file read: an
  // output that is the input is refused. False with error saying why.
  bool open(const std::string& path,
            const FileIdentity& input,
            std::string& error);
  std::FILE* stream() const { return out; }
  OutputMode mode() const { return how; }
  // The path written: path with its symlinks followed.
  const std::string& target() const { return targetPath; }

  // Flushes and closes the stream and renames a temporary file into place.
  // False with error when any write failed; the temporary file is removed
  // then and an old file stays as it was.
  bool commit(std::string& error);
  // Closes the stream and removes a temporary file.
  void abandon();

  // Whether open(path) would write a temporary file and rename it into
  // place (a new or a regular file of one link), so that nothing written
  // is seen unless committed.
  static bool replacesByRename(const std::string& path);

 private:
  std::FILE* out = nullptr;
  // The signal cleanup's slot of the temporary file, or -1.
  int slot = -1;
  OutputMode how = OutputMode::kNewFile;
  std::string targetPath;
  std::string tempPath;
};

// For programs: SIGINT, SIGTERM and SIGHUP remove the temporary file being
// written (if any) and exit with status 128 + the signal's number. Signals
// the program was started with ignored stay ignored. Libraries loaded into
// other programs leave the signals alone and do not call this.
void installSignalCleanup();
// For programs that write several outputs at once from other threads: the
// cleanup signals are blocked in the calling thread (and so in the threads
// it makes afterwards) and served by a thread of their own, which waits for
// outputs being opened or renamed, removes every temporary file and exits
// with 128 + the signal's number. Call once, after installSignalCleanup()
// and before making the threads.
void serveCleanupSignalsOnThread();
// Says that standard error holds a line not yet ended (a progress bar
// redrawn with \r): an exit on a cleanup signal ends it first.
void setErrorLineOpen(bool open);
bool errorLineOpen();

}  // namespace qzhost

#endif  // HOST_OUTPUTFILE_H_
