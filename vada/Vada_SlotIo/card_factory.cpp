/*
 * Picks the class for a slot card by a linear search of one constant table. CardFactory reduces
 * the module id to a key, finds the row that holds it and calls the row's maker with the row
 * itself, so makers of every class fit one function pointer type. The digital maker takes the
 * model and both counts from the row; the analog output and input makers take their profile as a
 * template argument. The caller owns the new object and configures it before any cycle.
 */
#include "card_factory.h"

#include "analog_input_card.h"
#include "analog_output_card.h"
#include "digital_card.h"
#include "null_card.h"
#include "quedd04_multi_card.h"

namespace velmora::vada {
namespace {

struct FactoryRow {
  uint32_t key;
  const char* model;  // handed to the class
  std::unique_ptr<IoCard> (*make)(const FactoryRow& row);
  int32_t inputs;   // DigitalCard only
  // A count of 0 makes DigitalCard skip that direction. Neither count may exceed 32, because the
  // card shifts a 32-bit word by indexes below it.
  int32_t outputs;  // DigitalCard only
};

std::unique_ptr<IoCard> MakeNull(const FactoryRow&) { return std::make_unique<NullCard>(); }
std::unique_ptr<IoCard> MakeDigital(const FactoryRow& row) {
  return std::make_unique<DigitalCard>(row.model, row.inputs, row.outputs);
}
template <const AiProfile& profile>
std::unique_ptr<IoCard> MakeAnalogInput(const FactoryRow& row) {
  return std::make_unique<AnalogInputCard>(profile, row.model);
}
std::unique_ptr<IoCard> MakeMulti(const FactoryRow& row) { return std::make_unique<Quedd04MultiCard>(row.model); }
// The card keeps a reference to the profile, so the profile must outlive it; a reference template
// argument can only name an object with static storage.
template <const AoProfile& profile>
std::unique_ptr<IoCard> MakeAnalogOutput(const FactoryRow& row) {
  return std::make_unique<AnalogOutputCard>(profile, row.model);
}

// The first match wins, so a second row with the same key would never be reached. A digital card's
// model must equal the name its slot reports, letter for letter, or its slot check fails.
constexpr FactoryRow kRows[] = {
    {0xA000000, nullptr, MakeNull, 0, 0},
    {0xA001000, "Q01", MakeAnalogInput<kQuedd01AiCard>, 0, 0},
    {0xA001C00, "Q01C", MakeAnalogInput<kQuedd01CurrentCard>, 0, 0},
    {0xA002000, "Q02H", MakeAnalogInput<kQuedd02AiCard>, 0, 0},
    {0xA002001, "Q02HC", MakeAnalogInput<kQuedd02AiCard>, 0, 0},
    {0xA003000, "Q03", MakeAnalogOutput<kQuedd03AoCard>, 0, 0},
    {0xA003550, "Q03U", MakeAnalogOutput<kQuedd05AoCard4>, 0, 0},
    {0xA004000, "Q04", MakeMulti, 0, 0},
    {0xA005550, "Q05U", MakeAnalogOutput<kQuedd05AoCard8>, 0, 0},
    {0xA006000, "Q06", MakeDigital, 0, 16},
    {0xA007000, "Q07", MakeDigital, 32, 0},
    {0xA007001, "Q07P", MakeDigital, 32, 0},
    {0xA008000, "Q08", MakeDigital, 0, 32},
    {0xA009000, "Q09", MakeDigital, 16, 16},
    {0xA010000, "Q10", MakeDigital, 16, 0},
    {0xA011000, "Q11", MakeDigital, 8, 0},
    {0xA012000, "Q12", MakeDigital, 16, 0},
    {0xA013000, "Q13", MakeDigital, 8, 0},
    {0xA014000, "Q14", MakeDigital, 16, 0},
    {0xA015000, "Q15", MakeDigital, 8, 8},
    {0xA016000, "Q16", MakeDigital, 8, 8},
    {0xA017000, "Q17", MakeDigital, 0, 16},
    {0xA018000, "Q18", MakeDigital, 0, 16},
    {0xA019000, "Q19", MakeDigital, 0, 6},
    {0xA020000, "Q20", MakeDigital, 4, 4},
    {0xA021000, "Q21", MakeDigital, 0, 8},
    {0xA022000, "Q22", MakeDigital, 0, 8},
    {0xA023000, "Q23", MakeDigital, 0, 8},
    {0xB000000, nullptr, MakeNull, 0, 0},
    {0xB001000, "V01", MakeAnalogInput<kQuedd01AiCard>, 0, 0},
    {0xB001C00, "V01C", MakeAnalogInput<kQuedd01CurrentCard>, 0, 0},
    {0xB002000, "V02", MakeAnalogInput<kQuedd02AiCard>, 0, 0},
    {0xB002150, nullptr, MakeAnalogInput<kQuedd02AiCard15>, 0, 0},
    {0xB002C15, nullptr, MakeAnalogInput<kQuedd02CurrentCard15>, 0, 0},
    {0xB003000, "V03", MakeAnalogOutput<kQuedd03AoCard>, 0, 0},
    {0xB003550, "V03U", MakeAnalogOutput<kQuedd05AoCard4>, 0, 0},
    {0xB004550, "V04U", MakeAnalogOutput<kQuedd05AoCard8>, 0, 0},
    {0xB005500, "V05P", MakeDigital, 0, 16},
    {0xB006500, "V06P", MakeDigital, 32, 0},
    {0xB007500, "V07P", MakeDigital, 0, 32},
    {0xB008000, "V08", MakeDigital, 8, 0},
    {0xB009500, "V09", MakeDigital, 16, 0},
    {0xB009505, "V09PV", MakeDigital, 16, 0},
    {0xB010500, "V10P", MakeDigital, 0, 16},
    {0xB011000, "V11", MakeDigital, 0, 8},
};

}  // namespace

std::unique_ptr<IoCard> CardFactory(uint32_t module_id) {
  // 0xA0070010 to 0xA007001F all become 0xA007001 and give "Q07P", while 0xA0070000 becomes
  // 0xA007000 and gives "Q07".
  const uint32_t key = module_id >> 4;
  for (const FactoryRow& row : kRows) {
    if (row.key == key) return row.make(row);
  }
  // An id of 0 ends here too, since no row has key 0.
  return nullptr;
}

}  // namespace velmora::vada
