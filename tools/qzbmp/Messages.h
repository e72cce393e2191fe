// What the tool writes besides pictures: messages on standard error and
// reports on standard output, whose first failure is reported once.
#ifndef TOOLS_QZBMP_MESSAGES_H_
#define TOOLS_QZBMP_MESSAGES_H_

#include <string>

namespace qzbmptool {

// "qzbmp: TEXT" on standard error.
void complain(const std::string& text);
// complain(), the hint to --help, and the usage error's status, 2.
int usageError(const std::string& text);
// Writes to standard output; a failure is kept for finishStdout.
void say(const std::string& text);
// Flushes standard output: status, or 1 (when status is 0) after reporting
// the first write that failed.
int finishStdout(int status);
// A failed write to standard output that the caller reported itself:
// finishStdout says nothing more of it.
void stdoutFailureReported();

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_MESSAGES_H_
