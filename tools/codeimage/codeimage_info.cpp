// codeimage_info FILE: checks a stored code image (CRC trailer, signature,
// structure) and prints its application, its sections and the table sizes the
// variable database would get. Exits 1 with a message for a bad image, 2 when
// the file cannot be read.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "foundation/code_crc.h"
#include "foundation/code_image.h"
#include "foundation/vmdb_sizing.h"

using namespace velmora;

namespace {

// Loads one file into memory, checks it in stages and prints what it holds to stdout, while
// messages about failures go to stderr. main wraps the loaded bytes in a CodeImage that points
// into the vector, so the vector has to outlive it, and passes that view to each Print function.
// The order in main matters: length, then CRC, then structure, and the functions that print run
// only after these checks have passed. The two name tables are indexed by word number, so their
// entries must stay in the order of the format.
const char* const kHeaderWordNames[kCodeHeaderWordCount] = {
    "format word",         "signature block",    "application descriptor", "custom functions", "FB classes",
    "program-list chain",  "pointer-table list", "FB instances",           "sizing section",   "initial values",
    "extension directory", "library list",       "program count",          "reserved",         "program descriptors",
    "compatibility stamp", "symbol section",
};

// Extension words are numbered from 1, so the empty entry 0 lets PrintExtensions index by word
// number without subtracting. If the word count grows and no text is added here, the new entries
// are null pointers, which must not reach the %s in printf.
const char* const kExtensionWordNames[kCodeExtensionWordCount + 1] = {
    "",
    "identity word",         // 1
    "Modbus master config",  // 2
    "reserved",              // 3
    "public variables",      // 4
    "remote producers",      // 5
    "bound variables",       // 6
    "I/O configuration",     // 7
    "value word 8",          // 8
    "raw-area block",        // 9
    "type texts",            // 10
    "section 11",            // 11
    "option word 12",        // 12
    "recipe tables",         // 13
    "CSV log tables",        // 14
    "string tables",         // 15
    "signal tables",         // 16
    "reserved",              // 17
    "heap size",             // 18
    "program capacity",      // 19
    "section 20",            // 20
    "option word 21",        // 21
    "initial parameters",    // 22
    "reserved",              // 23
    "producer words",        // 24
    "section 25",            // 25
};

// Opens in binary mode because newline translation would change both the size and the CRC. An
// empty file still counts as read: it gives an empty vector and true, and main then rejects it by
// its length with exit code 1, not 2.
bool ReadFile(const char* path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Returns the exit code for a bad image, so main can report and leave in one return statement.
int Fail(const char* path, const char* what) {
  std::fprintf(stderr, "codeimage_info: %s: %s\n", path, what);
  return 1;
}

void PrintHeader(const CodeImage& image) {
  std::printf("Header words:\n");
  for (uint32_t k = 0; k < kCodeHeaderWordCount; ++k) {
    std::printf("  %2u  %-24s 0x%08" PRIX32 "\n", k, kHeaderWordNames[k], CodeHeaderWord(image, k));
  }
}

void PrintExtensions(const CodeImage& image) {
  const uint32_t n = CodeExtensionDirectoryLevel(image);
  std::printf("Extension directory at 0x%08" PRIX32 ": level %" PRIu32 " (extension level value %" PRIu32 ")\n",
              CodeHeaderWord(image, kCodeWordExtensions), n, CodeExtensionLevel(image));
  // The bound is inclusive because the numbering starts at 1. Words the image does not have are
  // skipped, not shown as 0, so the printed numbers can have gaps.
  for (uint32_t k = 1; k <= kCodeExtensionWordCount; ++k) {
    uint32_t value = 0;
    if (!CodeExtensionWordPresent(image, k, &value)) continue;
    std::printf("  word %2u (from level %2u)  %-22s 0x%08" PRIX32 "\n", k, CodeExtensionWordThreshold(k),
                kExtensionWordNames[k], value);
  }
}

void PrintPrograms(const CodeImage& image) {
  std::printf("Programs: count %" PRIu32 ", capacity %" PRIu32 ", call depth %u, main programs %" PRIu32
              ", call-stack size %" PRIu32 "\n",
              CodeProgramCount(image), CodeProgramCapacity(image), CodeCallDepth(image), CodeMainProgramCount(image),
              CodeCallStackSize(image));
  ProgramDescriptorWalker programs(image);
  ProgramDescriptor d;
  while (programs.Next(&d)) {
    std::printf("  program %" PRIu32 ": kind %u, code at 0x%08" PRIX32 "\n", d.index, d.kind, d.code_offset);
  }
  ProgramListWalker lists(image);
  ProgramList list;
  while (lists.Next(&list)) {
    // The name comes as a pointer and a length, so the precision limits the output and no closing
    // NUL is needed. printf takes that precision as an int, hence the cast.
    std::printf("  list \"%.*s\":", static_cast<int>(list.name.size()), list.name.data());
    for (uint32_t i = 0; i < list.count; ++i) std::printf(" %u", list.ProgramAt(i));
    std::printf("\n");
  }
}

void PrintTables(const CodeImage& image) {
  uint64_t string_area = 0;
  // Called ahead of the printf because it also fills string_area. As C++ leaves the order of
  // argument evaluation open, a call inside the argument list could print the area as 0.
  const uint32_t strings = CodeCountString(image, &string_area);
  std::printf("Table sizes (entries, index 0 included):\n");
  std::printf("  8-bit %" PRIu32 ", 16-bit %" PRIu32 ", 32-bit %" PRIu32 ", 64-bit %" PRIu32 ", TIME %" PRIu32
              ", STRING %" PRIu32 " (area %" PRIu64 " bytes)\n",
              CodeCount8Bit(image), CodeCount16Bit(image), CodeCount32Bit(image), CodeCount64Bit(image),
              CodeCountTime(image), strings, string_area);
  std::printf("  lock table %" PRIu32 ", timers %" PRIu32 ", SFC steps %" PRIu32 ", transitions %" PRIu32
              ", pointers %" PRIu32 " (%u used)\n",
              CodeLockTableSize(image), CodeCountTimers(image), CodeCountSfcSteps(image), CodeCountTransitions(image),
              CodeCountPointers(image), CodeUsedPointers(image));
  uint32_t classes = 0;
  uint32_t functions = 0;
  // Only the counts written through the pointers are wanted here, so the return values are
  // dropped. The number of listed custom functions is printed beside the one from
  // CodeCountCustomFunctions, which makes a difference between them visible.
  CodeFbClassList(image, &classes);
  CodeCustomFunctionList(image, &functions);
  std::printf("  FB instances %" PRIu32 " (data %" PRIu32 " bytes), FB classes %" PRIu32 ", custom functions %" PRIu32
              " (%" PRIu32 " listed)\n",
              CodeCountFbInstances(image), CodeFbInstanceDataSize(image), classes, CodeCountCustomFunctions(image),
              functions);
  std::printf("  raw area %" PRIu32 " bytes (%" PRIu32 " used), heap %" PRId32 ", string tables %" PRIu32
              ", signal tables %" PRIu32 "\n",
              CodeRawAreaSize(image), CodeRawAreaUsed(image), CodeHeapSize(image), CodeStringTableCount(image),
              CodeSignalTableCount(image));
}

void PrintVmdbSize(const CodeImage& image) {
  VmdbTable directory[kVmdbTableCount];
  // The directory is passed on to ComputeVmdbSize only when this returns 0. Any other code is
  // printed and ends the function, but does not change the exit code of the tool.
  const uint16_t sizing = SizeVmdbDirectory(image, directory);
  if (sizing != 0) {
    std::printf("Variable database: cannot be sized (code %u)\n", sizing);
    return;
  }
  std::printf("Variable database: %" PRIu32 " bytes\n", ComputeVmdbSize(directory));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) {
    std::fprintf(stderr, "codeimage_info: %s: cannot read the file\n", path);
    return 2;
  }
  // Must come before the cast below, which keeps only the low 32 bits: a file of 4294967296 bytes
  // would otherwise become an image of size 0.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return Fail(path, "file too large for a code image");
  const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};

  // Keeps the unsigned subtraction in the next statement from wrapping around to a huge length.
  if (image.size < kCodeTrailerSize) return Fail(path, "file too short for a CRC trailer");
  // Covers the bytes before the trailer. The value is only for display, in the mismatch message
  // and the summary; CodeCrcMatches makes the decision.
  const uint32_t computed = CodeCrc(image.data, image.size - kCodeTrailerSize);
  if (!CodeCrcMatches(image)) {
    char what[96];
    std::snprintf(what, sizeof what, "CRC trailer 0x%08" PRIX32 " does not match the contents (0x%08" PRIX32 ")",
                  CodeTrailerCrc(image), computed);
    return Fail(path, what);
  }
  const CodeImageFault fault = CheckCodeImage(image);
  if (fault != CodeImageFault::kNone) {
    char what[128];
    std::snprintf(what, sizeof what, "malformed image (fault %u: %s)", static_cast<unsigned>(fault),
                  CodeImageFaultText(fault));
    return Fail(path, what);
  }

  char name[kAppNameSize];
  CodeAppName(image, name);
  const uint8_t* desc = CodeAppDescriptor(image);
  std::printf("File: %s (%" PRIu32 " bytes, CRC 0x%08" PRIX32 " ok, signature ok)\n", path, image.size, computed);
  std::printf("Application: %s\n", name);
  uint32_t period = 0;
  uint32_t stamp = 0;
  uint16_t start_stopped = 0;
  // Copying with memcpy avoids reading through a cast pointer that may not be aligned for the
  // type. The bytes are taken in the byte order of the host, and each length must equal the size
  // of its variable.
  std::memcpy(&period, desc + kAppDescPeriod, 4);
  std::memcpy(&stamp, desc + kAppDescCodeStamp, 4);
  std::memcpy(&start_stopped, desc + kAppDescStartStopped, 2);
  std::printf("  cycle period %" PRIu32 " us, code stamp 0x%08" PRIX32 ", change keys 0x%08" PRIX32 " 0x%08" PRIX32
              ", %s\n",
              period, stamp, CodeChangeKey(image), CodeChangeKey2(image),
              start_stopped ? "starts paused" : "runs from the first cycle");
  PrintHeader(image);
  PrintExtensions(image);
  PrintPrograms(image);
  PrintTables(image);
  PrintVmdbSize(image);
  // The Print functions return nothing, so an image that passed the checks gives 0 even if its
  // variable database could not be sized.
  return 0;
}
