#pragma once
// The exports the runtime binds by name in the function-block libraries of
// the "FB\" folder, and the two hooks of the retain block library.
namespace velmora {

using FbDllIsValidFn = int (*)();
using FbDllGetBlockNameFn = const char* (*)(int number);  // 1-based; null after the last
using FirstCycleFn = int (*)(int flag);
using WarmStartFn = int (*)(int flag);

inline constexpr const char kFbDllIsValidExport[] = "FbDll_IsValid";
inline constexpr const char kFbDllGetBlockNameExport[] = "FbDll_GetBlockName";
inline constexpr const char kFirstCycleExport[] = "FirstCycle";
inline constexpr const char kWarmStartExport[] = "WarmStart";
inline constexpr const char kRetainBlockLibrary[] = "Fb_Hold";

}  // namespace velmora
