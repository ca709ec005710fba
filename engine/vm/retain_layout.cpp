/*
 * Works out which byte ranges of the VMDB tables an image wants retained, and moves those bytes to
 * and from an installed back end or a plain file. The ranges come from the image's retain
 * descriptor and are kept in the VMDB as engine addresses with sizes. BuildRetainLayout must fill
 * that layout before values are loaded or stored; RebindRetainLayout later adapts it to another
 * image with the same signature. Each transfer first turns the layout into pointers with
 * ResolveRetainSegments. The signature ties stored values to the layout they were taken from.
 */
#include "vm/retain_layout.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/error_queue.h"
#include "foundation/string_value.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"

namespace velmora {
namespace {

// The raw-area block is retained only by images from this extension level on.
constexpr uint32_t kRawRetainLevel = 11;

// Process-wide, with its functions empty until one is installed, so each use tests its function
// pointer first.
RetainBackEnd back_end;

// Tells how to read one typed range from the retain descriptor. The position in kTypedSources is
// the segment number, so its order must match the segment constants.
struct TypedSegmentSource {
  int table;
  uint32_t descriptor_offset;  // u16 count, u16 first index
  uint32_t element_size;
};

// In copy order.
constexpr TypedSegmentSource kTypedSources[kRetainSegmentString] = {
    {kTable8Bit, kRetain8Bit, 1},  {kTable16Bit, kRetain16Bit, 2}, {kTable32Bit, kRetain32Bit, 4},
    {kTable64Bit, kRetain64Bit, 8}, {kTableTime, kRetainTime, 4},
};

// Start of a table plus a byte offset, when that stays inside the table.
bool TableOffset(const Vmdb* vmdb, int table, uint64_t offset, uint64_t length, EngineAddr* out) {
  const VmdbTable& t = vmdb->tables[table];
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and fails,
  // where 32 bits would wrap to 0x10 and pass.
  if (t.address == 0 || offset + length > VmdbTableBytes(vmdb, table)) return false;
  *out = static_cast<EngineAddr>(t.address + offset);
  return true;
}

// Turns a count and first index into an address and a byte size. Ten 32-bit values from index 4
// give offset 16 and size 40.
bool ComputeTypedSegment(const uint8_t* descriptor, const TypedSegmentSource& source, const Vmdb* vmdb,
                         EngineAddr* address, uint16_t* size) {
  const uint16_t count = LoadU16(descriptor + source.descriptor_offset);
  const uint16_t first = LoadU16(descriptor + source.descriptor_offset + 2);
  const uint64_t bytes = uint64_t{count} * source.element_size;
  // The size field has 16 bits. For 8-byte elements, 8191 of them (65528 bytes) still fit, while
  // 8192 would be cut to 0.
  if (bytes > 0xFFFF) return false;
  *size = static_cast<uint16_t>(bytes);
  const uint64_t offset = uint64_t{first} * source.element_size;
  if (count == 0) {
    // Never copied; kept pointing at the table, or at its start when the first
    // index lies beyond it.
    if (!TableOffset(vmdb, source.table, offset, 0, address)) *address = vmdb->tables[source.table].address;
    return true;
  }
  // Both limits are needed: the capacity bounds the indexes, and TableOffset bounds the bytes the
  // table really has.
  return first + count <= vmdb->tables[source.table].capacity &&
         TableOffset(vmdb, source.table, offset, bytes, address);
}

// Strings differ in length, so the size is summed over their slots instead of multiplied. The
// result is one range that starts at the first string.
bool ComputeStringSegment(const uint8_t* descriptor, Vmdb* vmdb, EngineAddr* address, uint16_t* size) {
  const uint16_t count = LoadU16(descriptor + kRetainString);
  const uint16_t first = LoadU16(descriptor + kRetainString + 2);
  const VmdbTable& pointers = vmdb->tables[kTableStringPointers];
  if (count == 0) {
    *address = pointers.address;
    *size = 0;
    return true;
  }
  const auto* slots = VmdbTableAs<EngineAddr>(vmdb, kTableStringPointers);
  // The slots are read below, so the whole slot range must lie inside the pointer table first.
  if (slots == nullptr || first + count > pointers.capacity ||
      (uint64_t{first} + count) * sizeof(EngineAddr) > VmdbTableBytes(vmdb, kTableStringPointers)) {
    return false;
  }
  uint64_t bytes = 0;
  for (uint32_t i = first; i < uint32_t{first} + count; ++i) {
    const auto* value = EngineAs<StringValue>(vmdb, slots[i]);
    if (value == nullptr) return false;
    // Counts the room reserved for the string, not its present length, so the size stays the same
    // when the text changes. Three strings with a maximum of 80 take 3 * 83 = 249 bytes.
    bytes += value->max + 3u;
  }
  if (bytes > 0xFFFF) return false;
  // The strings lie back to back from the first one; all of them must be
  // inside the STRING area, or a store would spill into the next table.
  const VmdbTable& area = vmdb->tables[kTableStringArea];
  const uint64_t start = slots[first];
  if (area.address == 0 || start < area.address ||
      start + bytes > area.address + VmdbTableBytes(vmdb, kTableStringArea)) {
    return false;
  }
  *address = slots[first];
  *size = static_cast<uint16_t>(bytes);
  return true;
}

// The layout the image asks for on this block; false when a retained range
// does not lie inside its table.
bool ComputeRetainLayout(const CodeImage& image, Vmdb* vmdb, RetainLayout* layout) {
  *layout = RetainLayout{};
  const uint8_t* descriptor = CodeRetainDescriptor(image);
  // An image without a descriptor retains nothing: the layout stays all zero, and this counts as
  // success.
  if (descriptor == nullptr) return true;
  for (int s = 0; s < kRetainSegmentString; ++s) {
    if (!ComputeTypedSegment(descriptor, kTypedSources[s], vmdb, &layout->segment[s], &layout->segment_size[s])) {
      return false;
    }
  }
  if (!ComputeStringSegment(descriptor, vmdb, &layout->segment[kRetainSegmentString],
                            &layout->segment_size[kRetainSegmentString])) {
    return false;
  }
  layout->signature = LoadU32(descriptor + kRetainSignature);
  // Kept as an offset from the start of the image, not as a pointer.
  layout->descriptor = static_cast<CodeAddr>(descriptor - image.data);
  const uint32_t raw_size = LoadU32(descriptor + kRetainRawSize);
  // When this block is skipped, raw_size stays 0 and the raw segment counts as empty. Its size has
  // 32 bits, so the 65535-byte limit of the other segments does not apply.
  if (CodeExtensionDirectoryLevel(image) >= kRawRetainLevel && raw_size != 0) {
    if (!TableOffset(vmdb, kTableRawArea, LoadU32(descriptor + kRetainRawOffset), raw_size, &layout->raw_block)) {
      return false;
    }
    layout->raw_size = raw_size;
  }
  return true;
}

// Gives 0 without a descriptor, which equals the signature of the empty layout built for such an
// image, so the two match.
uint32_t ImageSignature(const CodeImage& image) {
  const uint8_t* descriptor = CodeRetainDescriptor(image);
  return descriptor != nullptr ? LoadU32(descriptor + kRetainSignature) : 0;
}

// Includes segments whose data pointer is null, just as the file functions step over them by their
// size.
uint64_t SegmentBytes(const RetainSegments& segments) {
  uint64_t total = 0;
  for (uint32_t size : segments.size) total += size;
  return total;
}

}  // namespace

RetainLayout* GetRetainLayout(Vmdb* vmdb) {
  VmdbAppInfo* info = vmdb != nullptr ? GetVmdbAppInfo(vmdb) : nullptr;
  return info != nullptr ? reinterpret_cast<RetainLayout*>(info->retain_layout) : nullptr;
}

const RetainLayout* GetRetainLayout(const Vmdb* vmdb) { return GetRetainLayout(const_cast<Vmdb*>(vmdb)); }

// Produces pointers into the VMDB block, valid only as long as that block stays in place. A
// segment can have a size but a null pointer when its range cannot be resolved, so users must test
// the pointer and not the size.
RetainSegments ResolveRetainSegments(const Vmdb* vmdb, const RetainLayout& layout) {
  RetainSegments segments{};
  segments.signature = layout.signature;
  for (int s = 0; s < kRetainTypedSegments; ++s) {
    segments.size[s] = layout.segment_size[s];
    if (segments.size[s] == 0) continue;
    segments.data[s] = static_cast<uint8_t*>(FromEngine(vmdb, layout.segment[s], segments.size[s]));
  }
  segments.size[kRetainSegmentRaw] = layout.raw_size;
  if (layout.raw_size != 0) {
    segments.data[kRetainSegmentRaw] = static_cast<uint8_t*>(FromEngine(vmdb, layout.raw_block, layout.raw_size));
  }
  return segments;
}

// Copies the table of functions, so the caller's structure need not outlive the call. Null removes
// the back end.
void InstallRetainBackEnd(const RetainBackEnd* installed) {
  back_end = installed != nullptr ? *installed : RetainBackEnd{};
}

uint16_t BuildRetainLayout(const CodeImage& image, Vmdb* vmdb) {
  RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr) return kBuildBadImage;
  // Computed aside and copied only on success, so a bad image leaves the existing layout
  // untouched.
  RetainLayout computed;
  if (!ComputeRetainLayout(image, vmdb, &computed)) return kBuildBadImage;
  *layout = computed;
  return 0;
}

// Compares signatures only; whether sizes and ranges still agree is tested by RebindRetainLayout.
uint16_t CheckRetainLayout(const CodeImage& image, const Vmdb* vmdb) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || ImageSignature(image) != layout->signature) return kVmErrorRetainLayoutChanged;
  return 0;
}

// Lets a new image move the retained ranges but not resize them. Five 16-bit values that move from
// index 10 to 20 are accepted with a new address; a sixth value makes 12 bytes out of 10 and is
// refused. On refusal the old layout stays.
uint16_t RebindRetainLayout(const CodeImage& image, Vmdb* vmdb) {
  if (CheckRetainLayout(image, vmdb) != 0) return kVmErrorRetainLayoutChanged;
  RetainLayout* layout = GetRetainLayout(vmdb);
  RetainLayout computed;
  // Same signature but ranges of other sizes, or ranges no longer inside
  // their tables: the kept sizes would copy past the new ranges, so the
  // layout counts as changed.
  if (!ComputeRetainLayout(image, vmdb, &computed) ||
      std::memcmp(computed.segment_size, layout->segment_size, sizeof computed.segment_size) != 0 ||
      computed.raw_size != layout->raw_size) {
    return kVmErrorRetainLayoutChanged;
  }
  // Signature and sizes have just been found equal, so only the places need to be taken over.
  std::memcpy(layout->segment, computed.segment, sizeof computed.segment);
  layout->descriptor = computed.descriptor;
  layout->raw_block = computed.raw_block;
  return 0;
}

// Returns 1 and leaves the values alone when there is no layout or no load function; otherwise the
// result is the back end's own.
uint16_t LoadRetainedValues(Vmdb* vmdb, const char* retain_name) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || back_end.load == nullptr) return 1;
  return back_end.load(ResolveRetainSegments(vmdb, *layout), retain_name);
}

// Asks about the image's signature, not the layout in the VMDB, so it needs no built layout.
// Without a back end the answer is no.
bool CheckRetainStoreSignature(const CodeImage& image, const char*) {
  return back_end.signature_matches != nullptr && back_end.signature_matches(ImageSignature(image));
}

// Without a layout or a fits function there is nothing to refuse, so the answer is 1. Only a
// refusal by the back end posts the error and gives 0.
int CheckRetainFits(Vmdb* vmdb, const char* retain_name) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || back_end.fits == nullptr) return 1;
  if (back_end.fits(ResolveRetainSegments(vmdb, *layout), retain_name)) return 1;
  PostEngineError(vmdb, kVmErrorRetainTooLarge, 0, 0);
  return 0;
}

void StoreRetainedValues(Vmdb* vmdb, const char* retain_name) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || back_end.store == nullptr) return;
  back_end.store(ResolveRetainSegments(vmdb, *layout), retain_name);
}

// Uses a back-end function of its own that gets no retain name, unlike StoreRetainedValues.
void StoreRetainedValuesCycle(Vmdb* vmdb) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || back_end.store_cycle == nullptr) return;
  back_end.store_cycle(ResolveRetainSegments(vmdb, *layout));
}

// Writes the signature in 4 bytes, then the segments in order without sizes or gaps. With only a
// 10-byte and a 40-byte segment, they start at offsets 4 and 14 and the file has 54 bytes.
int SaveRetainFile(Vmdb* vmdb, const char* path) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || path == nullptr) return 0;
  const RetainSegments segments = ResolveRetainSegments(vmdb, *layout);
  // A segment outside the block is written as zeros so that the later ones
  // keep their places.
  std::vector<uint8_t> file(4 + SegmentBytes(segments), 0);
  StoreU32(file.data(), segments.signature);
  size_t at = 4;
  for (int s = 0; s < kRetainSegments; ++s) {
    if (segments.data[s] != nullptr) std::memcpy(file.data() + at, segments.data[s], segments.size[s]);
    at += segments.size[s];
  }
  return WriteFileAtomically(path, file.data(), file.size()) ? 1 : 0;
}

// Reads what SaveRetainFile wrote. The sizes come from the present layout, as the file holds none,
// so the signature must match before a byte is copied.
int LoadRetainFile(Vmdb* vmdb, const char* path) {
  const RetainLayout* layout = GetRetainLayout(vmdb);
  if (layout == nullptr || path == nullptr) return 0;
  std::vector<uint8_t> file;
  // At least 4 bytes must be there before the signature can be read.
  if (!ReadWholeFile(path, &file) || file.size() < 4) return 0;
  const RetainSegments segments = ResolveRetainSegments(vmdb, *layout);
  // A file of another layout, or one that ends early, changes nothing.
  if (LoadU32(file.data()) != segments.signature || file.size() < 4 + SegmentBytes(segments)) return 0;
  size_t at = 4;
  for (int s = 0; s < kRetainSegments; ++s) {
    // A segment without a pointer is skipped, but the position still moves past its bytes, so the
    // next one reads from its own place.
    if (segments.data[s] != nullptr) std::memcpy(segments.data[s], file.data() + at, segments.size[s]);
    at += segments.size[s];
  }
  return 1;
}

}  // namespace velmora
