#pragma once
// The redundancy query of the workbench as a frame on the workbench port:
// "J8", the length, the kind 128 and the text; the reply is the same frame
// with the answer text and its NUL. Every unit answers "j8red?" from its
// own state (query_answer.h) and "j8red:PASSIVE" with "j8red=C" once the
// switch it asks for was taken, "FAIL" when it was refused; while the unit
// follows its partner, its gateway answers "j8red?" and forwards the rest.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

struct CommServer;
struct RedundancyServer;
struct UnitForQuery;

constexpr uint8_t kRedundancyQueryKind = 128;
constexpr const char* kSwitchQuery = "j8red:PASSIVE";
constexpr const char* kSwitchTaken = "j8red=C";
constexpr const char* kSwitchFailed = "FAIL";

// The text of the frame in `size` bytes, up to its first NUL; the frame's
// last byte ends the text whatever it holds. Empty when the frame carries
// none.
std::string RedundancyQueryText(const uint8_t* frame, size_t size);
// The reply frame with the request's two tag bytes, the text and its NUL
// into `out` (room for a workbench frame of 1028 bytes); its length.
uint32_t BuildRedundancyReply(const uint8_t* request, const std::string& text, uint8_t* out);
// Answers "j8red?" in a slot of the workbench server with the unit's
// answer and sends it: true; false, nothing sent, for any other text.
bool AnswerRedundancyQuery(RedundancyServer* server, CommServer* workbench, int slot, const UnitForQuery& unit);

}  // namespace velmora
