// Stand-ins for broken modules, to check what the loader says about them.
// FAKE_WRONG_TEXT announces another reader interface, FAKE_RIGHT_TEXT the
// reader interface; FAKE_NO_FACTORY exports no analyzer factory. The
// factory makes no analyzer.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

class ImageFileAnalyzer;

FAKE_EXPORT const char* moduleIdentify(int index) {
  if (index == 0)
    return "QZ Image File Service";
#ifdef FAKE_WRONG_TEXT
  if (index == 1)
    return "QZ Movie File Reader";
#endif
#ifdef FAKE_RIGHT_TEXT
  if (index == 1)
    return "QZ Image File Reader";
#endif
  return nullptr;
}

#ifndef FAKE_NO_FACTORY
FAKE_EXPORT ImageFileAnalyzer* newQzFileAnalyzer() {
  return nullptr;
}
#endif
