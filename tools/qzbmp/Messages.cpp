/*
 * Prints messages to standard error and remembers the first failed write to standard output, so
 * that finishStdout, called last, can report it and settle the exit status.
 */
#include "tools/qzbmp/Messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qzbmptool {
namespace {

bool gStdoutFailed = false;
bool gStdoutReported = false;
int gStdoutErrno = 0;

void noteStdoutFailure(int error) {
  if (!gStdoutFailed) {
    gStdoutFailed = true;
    gStdoutErrno = error;
  }
}

}  // namespace

void complain(const std::string& text) {
  // NOLINTNEXTLINE(cert-err33-c): nowhere to report a failed stderr.
  std::fprintf(stderr, "qzbmp: %s\n", text.c_str());
}

int usageError(const std::string& text) {
  complain(text);
  // NOLINTNEXTLINE(cert-err33-c): nowhere to report a failed stderr.
  std::fprintf(stderr, "Try 'qzbmp --help'.\n");
  return 2;
}

void say(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    noteStdoutFailure(errno);
}

int finishStdout(int status) {
  // Short output may still sit in the buffer, so a full disk can first show here.
  if (std::fflush(stdout) != 0)
    noteStdoutFailure(errno);
  // Catches failed writes that did not go through say(). Their errno is gone by now, so EIO stands
  // in unless an earlier error was noted.
  if (std::ferror(stdout))
    noteStdoutFailure(EIO);
  if (!gStdoutFailed)
    return status;
  if (gStdoutReported)
    return status == 0 ? 1 : status;
  complain(std::string("cannot write standard output: ") +
           std::strerror(gStdoutErrno != 0 ? gStdoutErrno : EIO));
  // A status that already tells of a failure is kept; only 0 becomes 1.
  return status == 0 ? 1 : status;
}

void stdoutFailureReported() {
  gStdoutFailed = true;
  gStdoutReported = true;
}

}  // namespace qzbmptool
