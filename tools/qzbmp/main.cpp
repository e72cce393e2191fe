// qzbmp: reads Windows bitmaps through the qzbmprd80 module, as a host does,
// and reports on them or converts them to PNG, PPM or PAM.
#include <unistd.h>

#include <csignal>
#include <new>
#include <string>

#include "host/files/ModuleLoader.h"
#include "host/files/OutputFile.h"
#include "tools/qzbmp/BatchConvert.h"
#include "tools/qzbmp/InfoReport.h"
#include "tools/qzbmp/Messages.h"
#include "tools/qzbmp/ModuleDiscovery.h"
#include "tools/qzbmp/Options.h"
#include "tools/qzbmp/TextEscape.h"

namespace {

int run(int argc, char** argv) {
  // A reader that closes the pipe early is a failed write, reported and
  // exit status 1, not a silent death by SIGPIPE.
  // NOLINTNEXTLINE(cert-err33-c): nothing to do if it cannot be ignored.
  std::signal(SIGPIPE, SIG_IGN);
  qzbmptool::chooseCharacterSet();
  qzbmptool::Options options;
  std::string error;
  switch (qzbmptool::parseCommandLine(argc, argv, options, error)) {
    case qzbmptool::Parsed::kHelp:
      qzbmptool::say(qzbmptool::usageText(options.command));
      return qzbmptool::finishStdout(0);
    case qzbmptool::Parsed::kVersion:
      qzbmptool::say("qzbmp " QZBMP_VERSION "\n" QZBMP_DESCRIPTION
                     " " QZBMP_VERSION "\n");
      return qzbmptool::finishStdout(0);
    case qzbmptool::Parsed::kUsageError:
      return qzbmptool::usageError(error);
    case qzbmptool::Parsed::kRun:
      break;
  }
  qzhost::ModuleLoader module;
  if (!qzbmptool::loadModule(module, options.moduleGiven, options.modulePath,
                             error)) {
    qzbmptool::complain(error);
    return 2;
  }
  return options.command == "info" ? qzbmptool::runInfo(module, options)
                                   : qzbmptool::runConvert(module, options);
}

}  // namespace

int main(int argc, char** argv) {
  qzhost::installSignalCleanup();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // An allocation that failed outside a conversion (the command line, a
    // list of names, a report): the outputs' temporary files went with the
    // unwinding; the message needs no memory.
    static const char kLineEnd[] = "\n";
    static const char kMessage[] = "qzbmp: not enough memory\n";
    ssize_t written = 0;
    if (qzhost::errorLineOpen())
      written = write(STDERR_FILENO, kLineEnd, sizeof kLineEnd - 1);
    if (written >= 0)
      written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    return 1;
  }
}
