#pragma once
// ANY parameters taken as texts, for the blocks that store values as text
// (text buffers, XML contents and attributes): the type word of the call
// names the value's type.
#include <string>
#include <string_view>

#include "blocks/block_call.h"

namespace velmora {

// The value of parameter `value` as text: a STRING's characters, any other
// type as VarToText writes it. Empty for a missing parameter.
std::string AnyArgText(const BlockCall& c, int type_word, int value);

// Sets parameter `value` from a text: a STRING receives at most its maximum
// length of characters, any other type is converted by TextToVar.
void SetAnyArgText(const BlockCall& c, int type_word, int value, std::string_view text);

// Sets a STRING parameter to a text cut to its maximum length.
void SetStringArg(const BlockCall& c, int i, std::string_view text);

// True when the type word names a STRING value.
bool AnyArgIsString(const BlockCall& c, int type_word);

}  // namespace velmora
