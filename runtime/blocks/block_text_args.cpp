/*
 * Moves ANY parameters to and from text: the constant at `type_word` picks either a direct STRING
 * copy or a conversion by VarToText and TextToVar.
 */
#include "blocks/block_text_args.h"

#include <algorithm>
#include <string>

#include "blocks/block_args.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/value_convert.h"

namespace velmora {
namespace {

constexpr size_t kValueText = 128;

// The pointer flag is masked off so that a STRING passed by pointer still compares equal to
// kTypeString.
uint16_t TypeOf(const BlockCall& c, int type_word) { return ArgConstant(c, type_word) & ~kTypeByPointer; }

}  // namespace

bool AnyArgIsString(const BlockCall& c, int type_word) { return TypeOf(c, type_word) == kTypeString; }

std::string AnyArgText(const BlockCall& c, int type_word, int value) {
  if (value >= c.params.count()) return {};
  if (AnyArgIsString(c, type_word)) return ArgText(c, value).c_str();
  char text[kValueText] = {};
  VarToText(c.vmdb, ArgConstant(c, type_word), c.params.Word(value), text);
  return text;
}

void SetAnyArgText(const BlockCall& c, int type_word, int value, std::string_view text) {
  if (value >= c.params.count()) return;
  if (AnyArgIsString(c, type_word)) return SetStringArg(c, value, text);
  // The view need not end in a zero, so a terminated copy is made, cut to 127 characters.
  const std::string copy(text.substr(0, kValueText - 1));
  TextToVar(c.vmdb, ArgConstant(c, type_word), c.params.Word(value), copy.c_str());
}

void SetStringArg(const BlockCall& c, int i, std::string_view text) {
  if (StringValue* target = ArgString(c, i)) {
    // The minimum is taken in size_t before narrowing; 300 characters into a STRING of maximum 80
    // assign 80.
    StringAssignBytes(target, text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), target->max)));
  }
}

}  // namespace velmora
