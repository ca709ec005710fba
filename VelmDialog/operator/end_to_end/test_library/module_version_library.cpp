// A remote I/O module library as the Module Info page sees one: the name
// export, and the version export unless LIBRARY_VERSION is left undefined.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT const char* const* TestLibraryGetName(int* count) __asm__("_GetName");
EXPORT const char* const* TestLibraryGetName(int* count) {
  static const char* const names[] = {"TESTMOD"};
  if (count != nullptr) *count = 1;
  return names;
}

#ifdef LIBRARY_VERSION
EXPORT const char* TestLibraryGetVersion() __asm__("_GetVersion");
EXPORT const char* TestLibraryGetVersion() { return LIBRARY_VERSION; }
#endif
