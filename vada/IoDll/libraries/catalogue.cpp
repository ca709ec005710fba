/*
 * Holds the constant tables that describe the module libraries and lists them by name. Variant
 * constants become template arguments of the group factories, the factories are paired with a role
 * in group tables, and Describe joins a group table with the module names, their model entries and
 * a system variant into one LibraryDescriptor. Names and models are parallel arrays: the position
 * of a name selects its model entry. Several group tables and variants are shared between
 * libraries, also across the two series, so an edit to one can change more than one descriptor.
 * The table at the end stores the address of each listed descriptor under its identifier.
 */
#include "catalogue.h"

#include "analog_input_group.h"
#include "analog_output_group.h"
#include "digital_input_group.h"
#include "digital_output_group.h"
#include "module_level_group.h"

namespace velmora::modules::catalogue {
namespace {

constexpr auto kNoMinMax = MinMaxReads::kNone;

// Analog inputs: range item, coefficients, alarms, temperatures, alarm
// clears, minima and maxima, cold junction, REAL field width.
constexpr AnalogInputVariant kAiBrask01 = {0, true, true, true, true, kNoMinMax, false, 7};
// Compared with kAiBrask01 this drops the coefficients and the temperatures but keeps the alarms
// and their clears.
constexpr AnalogInputVariant kAiBrask08 = {0, false, true, false, true, kNoMinMax, false, 7};
constexpr AnalogInputVariant kAiBrask03 = {0, false, false, true, false, kNoMinMax, false, 7};
constexpr AnalogInputVariant kAiBrask06 = {0, false, false, true, false, kNoMinMax, true, 7};
constexpr AnalogInputVariant kAiBrask05P = {0, false, false, false, false, MinMaxReads::kWhenBound, true, 7};
// A range item of -1 goes with the libraries that take the written type code from the parameter
// text (kText). The variants with 0 or 1 belong to libraries that write zero or the type read
// back, so changing a library's type source also calls for a look at its variant.
constexpr AnalogInputVariant kAiBrask05 = {-1, false, false, false, false, MinMaxReads::kWhenBound, true, 7};
// The cold-junction flag is off because brask05R handles the cold junction in a module-level
// group; the rest equals kAiBrask05. No library here combines the flag with such a group.
constexpr AnalogInputVariant kAiBrask05R = {-1, false, false, false, false, MinMaxReads::kWhenBound, false, 7};
constexpr AnalogInputVariant kAiBrask02 = {-1, false, false, false, false, MinMaxReads::kAlways, false, 0};
// Used by brask04, tolm04 and tolm05, so a change reaches all three.
constexpr AnalogInputVariant kAiPlain = {-1, false, false, false, false, kNoMinMax, false, 7};
// Differs from kAiPlain in the range item alone; tolm03, tolm04R and tolm04Z share it.
constexpr AnalogInputVariant kAiRanged = {0, false, false, false, false, kNoMinMax, false, 7};
// The one variant whose range item is 1.
constexpr AnalogInputVariant kAiTolm05Z = {1, false, false, false, false, kNoMinMax, true, 7};
constexpr AnalogInputVariant kAiTolm05P = {-1, false, false, false, false, kNoMinMax, true, 7};
// Same as kAiPlain except for the field width.
constexpr AnalogInputVariant kAiDisplay = {-1, false, false, false, false, kNoMinMax, false, 0};

// Analog outputs: 12-bit table, rows used, row source, preset "R",
// configuration channel by channel, single output.
constexpr AnalogOutputVariant kAoBrask08 = {false, 6, OutputRowSource::kItemMinus30, false, false, false};
constexpr AnalogOutputVariant kAoBrask07 = {true, 3, OutputRowSource::kItem, false, false, false};
constexpr AnalogOutputVariant kAoBrask09 = {false, 6, OutputRowSource::kItem, true, false, false};
// Differs from kAoBrask07 only in the channel-by-channel configuration.
constexpr AnalogOutputVariant kAoTolm07 = {true, 3, OutputRowSource::kItem, false, true, false};
// The row comes from the setting byte that the system group derives from the parameter text, so a
// library using this variant or kAoTolm06 must fill that byte. tolm06, tolm08 and tolm08R do so
// with kTypeDecimalModulo30: a type item of 32 gives 32 % 30 = 2.
constexpr AnalogOutputVariant kAoTolm08 = {false, 4, OutputRowSource::kSettingByte, false, false, false};
constexpr AnalogOutputVariant kAoTolm06 = {true, 3, OutputRowSource::kSettingByte, false, false, true};

// These helpers fix the role beside the factory. A factory takes no arguments, so the variant has
// to reach the group as a template argument, which gives each variant a factory of its own.
constexpr GroupEntry Ai(ModuleGroup* (*create)()) { return {GroupRole::kAnalogInput, create}; }
constexpr GroupEntry Ao(ModuleGroup* (*create)()) { return {GroupRole::kAnalogOutput, create}; }
constexpr GroupEntry Di(ModuleGroup* (*create)()) { return {GroupRole::kDigitalInput, create}; }
// The flag is set for kBrask01Groups alone. Left false, it matches the entries of the test
// fixture, whose unchanged output group is skipped in a Continuous scan.
constexpr GroupEntry Do(ModuleGroup* (*create)(), bool every_scan = false) {
  return {GroupRole::kDigitalOutput, create, every_scan};
}
constexpr GroupEntry Level(ModuleGroup* (*create)()) { return {GroupRole::kModuleLevel, create}; }

constexpr auto kEventInputs = &NewDigitalInputs<DigitalInputRead::kEventCounters>;
constexpr auto kDigitalInputs = &NewDigitalInputs<DigitalInputRead::kDigitalData>;
constexpr auto kPatternOutputs = &NewDigitalOutputs<DigitalOutputVariant::kPattern>;
constexpr auto kByteOutputsOnChange = &NewDigitalOutputs<DigitalOutputVariant::kByteOnChange>;

// System groups: series, items before the scan-mode word, the item after the
// retries, where the written type code comes from, format layout, setting.
constexpr SystemVariant System(Series series, const char* items, char after, TypeCodeSource type,
                               FormatLayout layout = FormatLayout::kBit5, SettingSource setting = SettingSource::kNone) {
  // The letters of items stand in the order of the items in the text. With "FT" and 'E',
  // "0,30,Periodic,1000,5000,300,2,E" gives data format 0, type code 0x30 and, behind the retry
  // count 2, the cold-junction letter. The libraries with kText all list a T, which supplies the
  // code.
  return {series, items, after, type, layout, setting};
}
constexpr auto kBrask = Series::kBrask;
constexpr auto kTolm = Series::kTolm;
// The module's own type code is written back to it: in the backplane line test a module of type 48
// is sent "%0000300000", where 30 is 48 in hex.
constexpr auto kReadBack = TypeCodeSource::kReadBack;
constexpr auto kText = TypeCodeSource::kText;
constexpr auto kZero = TypeCodeSource::kZero;
// This is the kNone of TypeCodeSource; the enums for the setting and for the minima have their
// own, which must be spelled out.
constexpr auto kNone = TypeCodeSource::kNone;

// Models is deduced from both names and models, so arrays of different length do not compile. A
// wrong order within them is not detected. Kinds is the number of channel counts per model entry:
// 1, 2 or 4 here.
template <size_t Models, size_t Groups, size_t Kinds>
constexpr LibraryDescriptor Describe(const char* version, const char* const (&names)[Models],
                                     const ModelEntry<Kinds> (&models)[Models], const GroupEntry (&groups)[Groups],
                                     SystemVariant system) {
  // The arrays are taken by reference and have static storage, so what the descriptor refers to
  // outlives it.
  return {version, names, static_cast<int32_t>(Models), models, groups, static_cast<uint32_t>(Groups), system};
}

// ---- Brask ----
const char* const kBrask01Names[] = {"Brask-01W"};
const ModelEntry<2> kBrask01Models[] = {{"B01", {8, 8}}};
// Shared by brask01 and tolm01.
const GroupEntry kBrask01Groups[] = {Ai(&NewAnalogInputs<kAiBrask01>), Do(kByteOutputsOnChange, true)};

const char* const kBrask02Names[] = {"Brask-02W"};
const ModelEntry<1> kBrask02Models[] = {{"B02", {4}}};
const GroupEntry kBrask02Groups[] = {Ai(&NewAnalogInputs<kAiBrask02>)};

const char* const kBrask03Names[] = {"Brask-03W"};
const ModelEntry<1> kBrask03Models[] = {{"B03", {7}}};
const GroupEntry kBrask03Groups[] = {Ai(&NewAnalogInputs<kAiBrask03>)};

const char* const kBrask04Names[] = {"Brask-04W", "Brask-04RCW"};
// The text is the name expected in the module's answer to "$AAM". In the line test a module that
// answers B07 where B08P is expected gives a mismatch, and its configuration is not written.
const ModelEntry<1> kBrask04Models[] = {{"B04", {8}}, {"B04RC", {8}}};
const GroupEntry kPlainInputs[] = {Ai(&NewAnalogInputs<kAiPlain>)};

const char* const kBrask05Names[] = {"Brask-05W"};
const ModelEntry<1> kBrask05Models[] = {{"B05", {8}}};
const GroupEntry kBrask05Groups[] = {Ai(&NewAnalogInputs<kAiBrask05>)};

const char* const kBrask05PNames[] = {"Brask-05PW", "Brask-05ZW"};
// Two models of one library may differ in channel count, here 8 and 10; the name in the
// configuration decides which applies.
const ModelEntry<1> kBrask05PModels[] = {{"B05P", {8}}, {"B05Z", {10}}};
const GroupEntry kBrask05PGroups[] = {Ai(&NewAnalogInputs<kAiBrask05P>)};

const char* const kBrask05RNames[] = {"Brask-05RW"};
const ModelEntry<1> kBrask05RModels[] = {{"B05R", {8}}};
// Two groups but one count per model entry: counts do not pair with groups by index. The fixture's
// groups are called in the order they are listed, and here the module-level group is listed first.
const GroupEntry kBrask05RGroups[] = {Level(&NewModuleLevel<ModuleLevelKind::kColdJunction>),
                                      Ai(&NewAnalogInputs<kAiBrask05R>)};

const char* const kBrask06Names[] = {"Brask-06RW"};
const ModelEntry<1> kBrask06Models[] = {{"B06R", {8}}};
const GroupEntry kBrask06Groups[] = {Ai(&NewAnalogInputs<kAiBrask06>)};

const char* const kBrask07Names[] = {"Brask-07W"};
const ModelEntry<1> kBrask07Models[] = {{"B07", {2}}};
const GroupEntry kBrask07Groups[] = {Ao(&NewAnalogOutputs<kAoBrask07>)};

const char* const kBrask08Names[] = {"Brask-08PW"};
// The 6 belongs to the analog inputs, as in the fixture, where B08P with {2, 6} gives the inputs
// six channels and the digital outputs two.
const ModelEntry<4> kBrask08Models[] = {{"B08P", {2, 2, 6, 2}}};
const GroupEntry kBrask08Groups[] = {Di(kEventInputs), Do(&NewDigitalOutputs<DigitalOutputVariant::kByte>),
                                     Ai(&NewAnalogInputs<kAiBrask08>), Ao(&NewAnalogOutputs<kAoBrask08>)};

const char* const kBrask09Names[] = {"Brask-09UW"};
const ModelEntry<1> kBrask09Models[] = {{"B09U", {8}}};
const GroupEntry kBrask09Groups[] = {Ao(&NewAnalogOutputs<kAoBrask09>)};

const char* const kBraskDINames[] = {"Brask-11W",    "Brask-11PW",    "Brask-14W",    "Brask-15W",   "Brask-16W",
                                     "Brask-17W",    "Brask-17W-A2",  "Brask-17W-A5", "Brask-17W-AC1",
                                     "Brask-17W-E5", "Brask-17PW",    "Brask-21W",    "Brask-22W"};
// Several names share a model text, such as the two B11 entries, because the entry is found
// through the name and not through the text. Insert a new model at the same position as its name,
// or the later names get the wrong entry.
const ModelEntry<1> kBraskDIModels[] = {{"B11", {32}},   {"B11", {32}}, {"B14W", {16}}, {"B15", {16}},
                                        {"B16", {8}},    {"B17", {16}}, {"B17", {16}},  {"B17A5", {16}},
                                        {"B17", {16}},   {"B17E5", {16}}, {"B17", {16}}, {"B21", {8}},
                                        {"B22", {8}}};
const GroupEntry kDigitalInputGroups[] = {Di(kDigitalInputs)};

const char* const kBraskDIONames[] = {"Brask-13W", "Brask-18W", "Brask-19W", "Brask-24W"};
const ModelEntry<2> kBraskDIOModels[] = {{"B13", {16, 16}}, {"B18", {8, 8}}, {"B19", {8, 8}}, {"B24", {4, 4}}};
// Serves both braskDIO and tolmDIO.
const GroupEntry kDigitalInOutGroups[] = {Di(kDigitalInputs), Do(kPatternOutputs)};

const char* const kBraskDONames[] = {"Brask-10W",  "Brask-12W",  "Brask-12PW", "Brask-20W",    "Brask-20PW",
                                     "Brask-23W",  "Brask-23PW", "Brask-25W",  "Brask-26W",    "Brask-27W",
                                     "Brask-28W",  "Brask-28W-2A", "Brask-29W", "Brask-29PW"};
// Repeated entries such as B12 keep the positions in step with the names, here "Brask-12W" and
// "Brask-12PW".
const ModelEntry<1> kBraskDOModels[] = {{"B10", {16}}, {"B12", {32}}, {"B12", {32}}, {"B20", {16}}, {"B20", {16}},
                                        {"B23", {16}}, {"B23", {16}}, {"B25", {8}},  {"B26", {8}},  {"B27", {8}},
                                        {"B28", {8}},  {"B28", {8}},  {"B29", {8}},  {"B29", {8}}};
const GroupEntry kDigitalOutputGroups[] = {Do(kPatternOutputs)};

// ---- Tolm ----
const char* const kTolm01Names[] = {"Tolm-01"};
// The counts do not follow the order of the group table. In the fixture the groups are analog
// input, then digital output, and {4, 8} gives the inputs 8 and the outputs 4; so {8, 6} means six
// analog inputs and eight digital outputs.
const ModelEntry<2> kTolm01Models[] = {{"T01", {8, 6}}};

const char* const kTolm02DNames[] = {"Tolm-02D"};
const ModelEntry<1> kTolm02DModels[] = {{"T02", {1}}};
const GroupEntry kTolm02DGroups[] = {Level(&NewModuleLevel<ModuleLevelKind::kDisplay>),
                                     Ai(&NewAnalogInputs<kAiDisplay>)};

const char* const kTolm03Names[] = {"Tolm-03", "Tolm-03P"};
const ModelEntry<1> kTolm03Models[] = {{"T03", {6}}, {"T03P", {6}}};
const GroupEntry kRangedInputs[] = {Ai(&NewAnalogInputs<kAiRanged>)};

const char* const kTolm04Names[] = {"Tolm-04", "Tolm-04F", "Tolm-04R-A5", "Tolm-04C", "Tolm-04FC", "Tolm-04RC"};
// "Tolm-04R-A5" and "Tolm-04RC" belong here, while plain "Tolm-04R" has a library of its own with
// a different range and type source.
const ModelEntry<1> kTolm04Models[] = {{"T04", {8}},  {"T04F", {8}},  {"T04A5", {8}},
                                       {"T04C", {8}}, {"T04FC", {8}}, {"T04RC", {8}}};

const char* const kTolm04RNames[] = {"Tolm-04R"};
const ModelEntry<1> kTolm04RModels[] = {{"T04R", {8}}};

const char* const kTolm04ZNames[] = {"Tolm-04Z"};
const ModelEntry<1> kTolm04ZModels[] = {{"T04Z", {20}}};

const char* const kTolm05Names[] = {"Tolm-05", "Tolm-05R"};
const ModelEntry<1> kTolm05Models[] = {{"T05", {8}}, {"T05R", {8}}};
// kColdJunctionOnLetter goes with the 'E' item of tolm05's system variant, which delivers the
// letter; brask05R has no such item and uses kColdJunction.
const GroupEntry kTolm05Groups[] = {Level(&NewModuleLevel<ModuleLevelKind::kColdJunctionOnLetter>),
                                    Ai(&NewAnalogInputs<kAiPlain>)};

const char* const kTolm05PNames[] = {"Tolm-05P"};
const ModelEntry<1> kTolm05PModels[] = {{"T05P", {8}}};
const GroupEntry kTolm05PGroups[] = {Ai(&NewAnalogInputs<kAiTolm05P>)};

const char* const kTolm05ZNames[] = {"Tolm-05Z"};
const ModelEntry<1> kTolm05ZModels[] = {{"T05Z", {10}}};
const GroupEntry kTolm05ZGroups[] = {Ai(&NewAnalogInputs<kAiTolm05Z>)};

const char* const kTolm06Names[] = {"Tolm-06", "Tolm-06P"};
// One channel each, matching the single-output flag of kAoTolm06.
const ModelEntry<1> kTolm06Models[] = {{"T06", {1}}, {"T06P", {1}}};
const GroupEntry kTolm06Groups[] = {Ao(&NewAnalogOutputs<kAoTolm06>)};

const char* const kTolm07Names[] = {"Tolm-07"};
const ModelEntry<1> kTolm07Models[] = {{"T07", {2}}};
const GroupEntry kTolm07Groups[] = {Ao(&NewAnalogOutputs<kAoTolm07>)};

const char* const kTolm08Names[] = {"Tolm-08"};
const ModelEntry<1> kTolm08Models[] = {{"T08", {4}}};
const GroupEntry kTolm08Groups[] = {Ao(&NewAnalogOutputs<kAoTolm08>)};

const char* const kTolm08RNames[] = {"Tolm-08R"};
// The 4 is the count of analog outputs, as for T08, and the 5 that of the digital inputs.
const ModelEntry<2> kTolm08RModels[] = {{"T08R", {5, 4}}};
const GroupEntry kTolm08RGroups[] = {Di(&NewDigitalInputs<DigitalInputRead::kEventCountersShifted>),
                                     Ao(&NewAnalogOutputs<kAoTolm08>)};

const char* const kTolmDINames[] = {"Tolm-09D", "Tolm-09PD", "Tolm-15D", "Tolm-16D", "Tolm-18D", "Tolm-19D"};
const ModelEntry<1> kTolmDIModels[] = {{"T09", {14}},  {"T09PD", {14}}, {"T15D", {16}},
                                       {"T16D", {8}},  {"T18D", {8}},   {"T19D", {8}}};

const char* const kTolmDIONames[] = {"Tolm-12D",  "Tolm-14D",  "Tolm-14AD", "Tolm-17D",  "Tolm-20D",  "Tolm-22D",
                                     "Tolm-22AD", "Tolm-22BD", "Tolm-23D",  "Tolm-23AD", "Tolm-23BD"};
// Many of these pairs are unequal, so swapping the two numbers would exchange the channel counts
// of inputs and outputs.
const ModelEntry<2> kTolmDIOModels[] = {{"T12D", {4, 8}},  {"T14D", {7, 8}},  {"T14AD", {7, 8}}, {"T17D", {8, 8}},
                                        {"T20D", {4, 4}},  {"T22D", {8, 3}},  {"T22AD", {8, 3}}, {"T22BD", {8, 3}},
                                        {"T23D", {4, 5}},  {"T23AD", {4, 5}}, {"T23BD", {4, 5}}};

const char* const kTolmDONames[] = {"Tolm-10D", "Tolm-11D", "Tolm-13D", "Tolm-21D", "Tolm-24D", "Tolm-25D"};
// The names here map one to one to their own model texts, unlike those in kBraskDOModels.
const ModelEntry<1> kTolmDOModels[] = {{"T10D", {13}}, {"T11D", {16}}, {"T13D", {16}},
                                       {"T21D", {12}}, {"T24D", {7}},  {"T25D", {7}}};

}  // namespace

// Takes no type from the text and does not write back the one it reads: the type code sent is
// zero.
const LibraryDescriptor brask01 =
    Describe("1.3.4", kBrask01Names, kBrask01Models, kBrask01Groups, System(kBrask, "F", 'I', kZero));
const LibraryDescriptor brask02 =
    Describe("1.1.2", kBrask02Names, kBrask02Models, kBrask02Groups, System(kBrask, "FT", 'I', kText));
const LibraryDescriptor brask03 =
    Describe("1.2.4", kBrask03Names, kBrask03Models, kBrask03Groups, System(kBrask, "F", 'I', kReadBack));
const LibraryDescriptor brask04 =
    Describe("2.2.3", kBrask04Names, kBrask04Models, kPlainInputs, System(kBrask, "FT", 'I', kText));
// The T item supplies the type code, in contrast to brask05P below, which writes back the type it
// reads and so has no T.
const LibraryDescriptor brask05 =
    Describe("1.3.3", kBrask05Names, kBrask05Models, kBrask05Groups, System(kBrask, "FT", 'I', kText));
const LibraryDescriptor brask05P =
    Describe("2.3.4", kBrask05PNames, kBrask05PModels, kBrask05PGroups, System(kBrask, "F", 'I', kReadBack));
const LibraryDescriptor brask05R =
    Describe("1.1.3", kBrask05RNames, kBrask05RModels, kBrask05RGroups, System(kBrask, "FT", 'I', kText));
const LibraryDescriptor brask06 =
    Describe("1.3.4", kBrask06Names, kBrask06Models, kBrask06Groups, System(kBrask, "F", 'I', kReadBack));
const LibraryDescriptor brask07 =
    Describe("1.2.3", kBrask07Names, kBrask07Models, kBrask07Groups, System(kBrask, "F", 'I', kReadBack));
const LibraryDescriptor brask08 =
    Describe("1.2.4", kBrask08Names, kBrask08Models, kBrask08Groups, System(kBrask, "F", 'I', kReadBack));
const LibraryDescriptor brask09 =
    Describe("1.2.4", kBrask09Names, kBrask09Models, kBrask09Groups, System(kBrask, "F", 'I', kReadBack));
// No items precede the scan mode, but 'I' still adds the fail interval: "On Call,200,3,2000" reads
// as time-out 200, three retries and fail interval 2000.
const LibraryDescriptor braskDI =
    Describe("2.2.3", kBraskDINames, kBraskDIModels, kDigitalInputGroups, System(kBrask, "", 'I', kNone));
// Unlike braskDI this has no 'I', so the text is complete with the retry count. The same holds for
// braskDO.
const LibraryDescriptor braskDIO =
    Describe("1.2.3", kBraskDIONames, kBraskDIOModels, kDigitalInOutGroups, System(kBrask, "", '\0', kNone));
const LibraryDescriptor braskDO =
    Describe("1.2.3", kBraskDONames, kBraskDOModels, kDigitalOutputGroups, System(kBrask, "", '\0', kNone));
// Reuses the groups of brask01 under the Tolm series, whose On Call and failure timing differ:
// after a failed On Call scan Tolm waits for the next edge, where Brask retries by its fail
// interval.
const LibraryDescriptor tolm01 =
    Describe("1.0.1", kTolm01Names, kTolm01Models, kBrask01Groups, System(kTolm, "F", '\0', kZero));
const LibraryDescriptor tolm02D =
    Describe("1.0.1", kTolm02DNames, kTolm02DModels, kTolm02DGroups, System(kTolm, "FTL", '\0', kText));
const LibraryDescriptor tolm03 =
    Describe("1.0.1", kTolm03Names, kTolm03Models, kRangedInputs, System(kTolm, "F", '\0', kReadBack));
const LibraryDescriptor tolm04 =
    Describe("1.0.1", kTolm04Names, kTolm04Models, kPlainInputs, System(kTolm, "FT", '\0', kText));
// Kept apart from tolm04 because it writes type zero and takes the range through kRangedInputs,
// where tolm04 reads the type from the text and uses kPlainInputs.
const LibraryDescriptor tolm04R =
    Describe("1.0.1", kTolm04RNames, kTolm04RModels, kRangedInputs, System(kTolm, "F", '\0', kZero));
// The layout is the default, but it has to be written out because the setting source follows it in
// the argument list. The S item yields its first character as the setting byte, so "Sx" gives 'S'.
const LibraryDescriptor tolm04Z = Describe("1.0.1", kTolm04ZNames, kTolm04ZModels, kRangedInputs,
                                           System(kTolm, "FS", '\0', kZero, FormatLayout::kBit5, SettingSource::kItemS));
// The one library with an 'E' item; a text without it is refused.
const LibraryDescriptor tolm05 =
    Describe("1.0.1", kTolm05Names, kTolm05Models, kTolm05Groups, System(kTolm, "FT", 'E', kText));
const LibraryDescriptor tolm05P =
    Describe("1.0.1", kTolm05PNames, kTolm05PModels, kTolm05PGroups, System(kTolm, "FT", '\0', kText));
const LibraryDescriptor tolm05Z =
    Describe("1.0.1", kTolm05ZNames, kTolm05ZModels, kTolm05ZGroups, System(kTolm, "F", '\0', kReadBack));
// The T item does not supply the written type here, which is read back from the module. It is
// needed for the setting byte, from which kAoTolm06 takes its output row.
const LibraryDescriptor tolm06 =
    Describe("1.0.1", kTolm06Names, kTolm06Models, kTolm06Groups,
             System(kTolm, "FTX", '\0', kReadBack, FormatLayout::kBits2To5, SettingSource::kTypeDecimalModulo30));
const LibraryDescriptor tolm07 =
    Describe("1.0.1", kTolm07Names, kTolm07Models, kTolm07Groups, System(kTolm, "F", '\0', kReadBack));
// Here the T item serves twice: read as hex it is the type code, read as decimal modulo 30 the
// setting byte. An item of 30 gives 0x30 and 0.
const LibraryDescriptor tolm08 =
    Describe("1.0.1", kTolm08Names, kTolm08Models, kTolm08Groups,
             System(kTolm, "FTX", '\0', kText, FormatLayout::kBits2To5, SettingSource::kTypeDecimalModulo30));
const LibraryDescriptor tolm08R =
    Describe("1.0.1", kTolm08RNames, kTolm08RModels, kTolm08RGroups,
             System(kTolm, "FTX", '\0', kText, FormatLayout::kBits2To5, SettingSource::kTypeDecimalModulo30));
const LibraryDescriptor tolmDI =
    Describe("1.0.1", kTolmDINames, kTolmDIModels, kDigitalInputGroups, System(kTolm, "", '\0', kNone));
const LibraryDescriptor tolmDIO =
    Describe("1.0.1", kTolmDIONames, kTolmDIOModels, kDigitalInOutGroups, System(kTolm, "", '\0', kNone));
const LibraryDescriptor tolmDO =
    Describe("1.0.1", kTolmDONames, kTolmDOModels, kDigitalOutputGroups, System(kTolm, "", '\0', kNone));

// Turns an identifier into its text and its address, so brask01 becomes {"brask01", &brask01}.
#define VELMORA_LIBRARY_ROW(name) {#name, &name},
// The list macro decides what is in the table. A descriptor defined above but absent from the list
// is not found here, and renaming one also changes its text.
const Library kLibraries[] = {VELMORA_MODULE_LIBRARIES(VELMORA_LIBRARY_ROW)};
#undef VELMORA_LIBRARY_ROW
// Taken from the array's size, so it follows the list without being edited.
const uint32_t kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

}  // namespace velmora::modules::catalogue
