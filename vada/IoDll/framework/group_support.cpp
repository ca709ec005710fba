#include "group_support.h"

namespace velmora::modules {

ChannelItems::ChannelItems(Vmdb* engine, const void* node) {
  ChannelParameterText(engine, node, text_, sizeof text_);
  char* cursor = text_;
  while (*cursor != '\0' && count_ < kMaxItems) {
    if (*cursor == ',') {  // a run of commas is one separator
      *cursor++ = '\0';
      continue;
    }
    items_[count_++] = cursor;
    while (*cursor != '\0' && *cursor != ',') ++cursor;
  }
}

}  // namespace velmora::modules
