#pragma once
// The information query (extended request type 2): one request reads a list
// of items (name and state, cycle timing, values with their lock state, SFC
// steps, recorder settings and samples, variable descriptions, unresolved
// names, system texts) and answers them in order within a budget of 1022
// bytes. One item that cannot be answered fails the whole query.
//
// Runs on the runtime main thread under VmdbLock. The block-name walk
// (system information 5 and 6) has one position for the whole process.
#include <cstdint>

namespace velmora {

struct Vmdb;

constexpr uint32_t kInfoQueryBudget = 1022;
// What the answer may take: the count byte and the budget.
constexpr uint32_t kInfoQueryAnswerCapacity = 1 + kInfoQueryBudget;

// Item codes with a name of their own.
enum InfoItemCode : uint8_t {
  kInfoSystem = 0,
  kInfoAppName = 1,
  kInfoStatus = 2,
  kInfoMarker = 3,
  kInfoRawPrefix = 31,
};

// Answers the request data (`size` bytes: count byte and items) into `answer`
// (kInfoQueryAnswerCapacity bytes); the answer's length, or 0 when the query
// fails. `vmdb` is null when no application is loaded.
uint32_t AnswerInfoQuery(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* answer);

}  // namespace velmora
