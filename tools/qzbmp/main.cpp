// qzbmp: reads Windows bitmaps through the qzbmprd80 module, as a host does,
// and reports on them or converts them to PNG, PPM or PAM.
#include <csignal>
#include <string>

#include "host/ModuleLoader.h"
#include "host/OutputFile.h"
#include "tools/qzbmp/BatchConvert.h"
#include "tools/qzbmp/InfoReport.h"
#include "tools/qzbmp/Messages.h"
#include "tools/qzbmp/ModuleDiscovery.h"
#include "tools/qzbmp/Options.h"
#include "tools/qzbmp/TextEscape.h"

int main(int argc, char** argv) {
  qzhost::installSignalCleanup();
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
