// Every library as the serial driver meets it: its registry finds the thirty
// under their names in VADA/IoDll/ with their exports, display names in
// catalogue order and versions, and makes for every display name a module
// that answers to its model's id. The table is written from the catalogue,
// by hand.
#include <dlfcn.h>

#include "library_fixture.h"

namespace velmora::modules::testing {
namespace {

// One display name and the id its module reports in reply to "$01M". Names may share an id, as
// Brask-11W and Brask-11PW do, so the id alone does not identify a name.
struct Model {
  const char* name;
  const char* id;
};

// What one library must export. The models stand in the order in which the library lists its
// names, since the test compares them by position.
struct LibraryRow {
  // Without the extension; FindLibrary appends ".dll" before it compares.
  const char* library;
  // Compared as a whole with the library's own version text, and also used to ask the registry for
  // the module.
  const char* version;
  const char* parameters;  // a valid text for the library's system group
  std::vector<Model> models;
};

// Parameter texts shared by libraries whose system groups take the same items. They differ in the
// items before the scan class and in the trailing 1000; a library that fits none of them has its
// text spelled out in its row.
const char kBraskF[] = "0,On Call,200,1,1000";
const char kBraskFT[] = "0,30,On Call,200,1,1000";
const char kTolmF[] = "0,On Call,200,1";
const char kTolmFT[] = "0,30,On Call,200,1";
const char kTolmFTX[] = "0,30,0,On Call,200,1";
const char kDigital[] = "On Call,200,1";

// A new library needs a row here and a new count in the test below. A new model must be inserted
// at the position where its library lists it.
const LibraryRow kRows[] = {
    {"brask01", "1.3.4", kBraskF, {{"Brask-01W", "B01"}}},
    {"brask02", "1.1.2", kBraskFT, {{"Brask-02W", "B02"}}},
    {"brask03", "1.2.4", kBraskF, {{"Brask-03W", "B03"}}},
    {"brask04", "2.2.3", kBraskFT, {{"Brask-04W", "B04"}, {"Brask-04RCW", "B04RC"}}},
    {"brask05", "1.3.3", kBraskFT, {{"Brask-05W", "B05"}}},
    {"brask05P", "2.3.4", kBraskF, {{"Brask-05PW", "B05P"}, {"Brask-05ZW", "B05Z"}}},
    {"brask05R", "1.1.3", kBraskFT, {{"Brask-05RW", "B05R"}}},
    {"brask06", "1.3.4", kBraskF, {{"Brask-06RW", "B06R"}}},
    {"brask07", "1.2.3", kBraskF, {{"Brask-07W", "B07"}}},
    {"brask08", "1.2.4", kBraskF, {{"Brask-08PW", "B08P"}}},
    {"brask09", "1.2.4", kBraskF, {{"Brask-09UW", "B09U"}}},
    {"braskDI",
     "2.2.3",
     "On Call,200,1,1000",
     {{"Brask-11W", "B11"},
      {"Brask-11PW", "B11"},
      {"Brask-14W", "B14W"},
      {"Brask-15W", "B15"},
      {"Brask-16W", "B16"},
      {"Brask-17W", "B17"},
      {"Brask-17W-A2", "B17"},
      {"Brask-17W-A5", "B17A5"},
      {"Brask-17W-AC1", "B17"},
      {"Brask-17W-E5", "B17E5"},
      {"Brask-17PW", "B17"},
      {"Brask-21W", "B21"},
      {"Brask-22W", "B22"}}},
    {"braskDIO", "1.2.3", kDigital, {{"Brask-13W", "B13"}, {"Brask-18W", "B18"}, {"Brask-19W", "B19"}, {"Brask-24W", "B24"}}},
    {"braskDO",
     "1.2.3",
     kDigital,
     {{"Brask-10W", "B10"},
      {"Brask-12W", "B12"},
      {"Brask-12PW", "B12"},
      {"Brask-20W", "B20"},
      {"Brask-20PW", "B20"},
      {"Brask-23W", "B23"},
      {"Brask-23PW", "B23"},
      {"Brask-25W", "B25"},
      {"Brask-26W", "B26"},
      {"Brask-27W", "B27"},
      {"Brask-28W", "B28"},
      {"Brask-28W-2A", "B28"},
      {"Brask-29W", "B29"},
      {"Brask-29PW", "B29"}}},
    {"tolm01", "1.0.1", kTolmF, {{"Tolm-01", "T01"}}},
    {"tolm02D", "1.0.1", "0,30,1,On Call,200,1", {{"Tolm-02D", "T02"}}},
    {"tolm03", "1.0.1", kTolmF, {{"Tolm-03", "T03"}, {"Tolm-03P", "T03P"}}},
    {"tolm04",
     "1.0.1",
     kTolmFT,
     {{"Tolm-04", "T04"},
      {"Tolm-04F", "T04F"},
      {"Tolm-04R-A5", "T04A5"},
      {"Tolm-04C", "T04C"},
      {"Tolm-04FC", "T04FC"},
      {"Tolm-04RC", "T04RC"}}},
    {"tolm04R", "1.0.1", kTolmF, {{"Tolm-04R", "T04R"}}},
    {"tolm04Z", "1.0.1", "0,A,On Call,200,1", {{"Tolm-04Z", "T04Z"}}},
    {"tolm05", "1.0.1", "0,30,On Call,200,1,E", {{"Tolm-05", "T05"}, {"Tolm-05R", "T05R"}}},
    {"tolm05P", "1.0.1", kTolmFT, {{"Tolm-05P", "T05P"}}},
    {"tolm05Z", "1.0.1", kTolmF, {{"Tolm-05Z", "T05Z"}}},
    {"tolm06", "1.0.1", kTolmFTX, {{"Tolm-06", "T06"}, {"Tolm-06P", "T06P"}}},
    {"tolm07", "1.0.1", kTolmF, {{"Tolm-07", "T07"}}},
    {"tolm08", "1.0.1", kTolmFTX, {{"Tolm-08", "T08"}}},
    {"tolm08R", "1.0.1", kTolmFTX, {{"Tolm-08R", "T08R"}}},
    {"tolmDI",
     "1.0.1",
     kDigital,
     {{"Tolm-09D", "T09"}, {"Tolm-09PD", "T09PD"}, {"Tolm-15D", "T15D"}, {"Tolm-16D", "T16D"}, {"Tolm-18D", "T18D"},
      {"Tolm-19D", "T19D"}}},
    {"tolmDIO",
     "1.0.1",
     kDigital,
     {{"Tolm-12D", "T12D"},
      {"Tolm-14D", "T14D"},
      {"Tolm-14AD", "T14AD"},
      {"Tolm-17D", "T17D"},
      {"Tolm-20D", "T20D"},
      {"Tolm-22D", "T22D"},
      {"Tolm-22AD", "T22AD"},
      {"Tolm-22BD", "T22BD"},
      {"Tolm-23D", "T23D"},
      {"Tolm-23AD", "T23AD"},
      {"Tolm-23BD", "T23BD"}}},
    {"tolmDO",
     "1.0.1",
     kDigital,
     {{"Tolm-10D", "T10D"}, {"Tolm-11D", "T11D"}, {"Tolm-13D", "T13D"}, {"Tolm-21D", "T21D"}, {"Tolm-24D", "T24D"},
      {"Tolm-25D", "T25D"}}},
};

using LibraryExportsTest = LibraryTest;

// Builds one configuration with a node for every display name, then walks the table and the nodes
// in step. Each module is created by name through the registry, initialised on its own node, and
// checked by feeding replies to its name request.
TEST_F(LibraryExportsTest, EveryLibraryServesItsModelsUnderItsName) {
  // The two counts together with the lookup of each row below show that the table and the loaded
  // libraries match, so a library without a row fails here.
  ASSERT_EQ(std::size(kRows), 30u);
  ASSERT_EQ(Registry().libraries().size(), 30u);
  // The modules have no channels, because only the requests at the head of the configuration scan
  // matter. Table order is essential: the nodes come back in the order of the setups.
  std::vector<ModuleSetup> setups;  // a module node for every display name, in table order
  for (const LibraryRow& row : kRows) {
    for (const Model& model : row.models) setups.push_back({model.name, row.parameters, {}});
  }
  const std::vector<void*> nodes = BuildAll(setups);
  // BuildAll returns an empty list when the configuration fails to load; stopping here keeps the
  // indexing below in range.
  ASSERT_EQ(nodes.size(), setups.size());
  // Runs on across the rows and is not reset for each library, so it stays the index of the
  // current model in the flat list.
  size_t node = 0;
  for (const LibraryRow& row : kRows) {
    // Adds the library's name to each failure message of this pass, since most checks below do not
    // print it.
    SCOPED_TRACE(row.library);
    const serialio::ModuleLibraryEntry* library = FindLibrary(row.library);
    ASSERT_NE(library, nullptr);
    // Looks the symbol up without calling it, so this proves the export exists and nothing about
    // its behaviour.
    EXPECT_NE(dlsym(library->handle, "SetTracePrintFunction"), nullptr);
    EXPECT_STREQ(library->get_version(), row.version);
    int count = 0;
    const char* const* names = library->get_name(&count);
    // Must be fatal: a differing count would read past the row's models and shift the node index
    // for all later libraries.
    ASSERT_EQ(count, static_cast<int>(row.models.size()));
    for (int i = 0; i < count; ++i, ++node) {
      const Model& model = row.models[static_cast<size_t>(i)];
      EXPECT_STREQ(names[i], model.name);
      // The name selects its row: the module must answer with the row's id.
      Release();
      // The previous module has to be released before the pointer is overwritten, or nothing could
      // release it later. The last one is left to TearDown.
      module_ = Registry().CreateModule(model.name, row.version);
      ASSERT_NE(module_, nullptr) << model.name;
      // Initialises on the prepared node directly. CreateThroughRegistry would build a new
      // configuration for each model and replace the one these nodes belong to.
      ASSERT_TRUE(module_->Init(built_->vmdb, nodes[node], 0, 0)) << model.name;
      const std::vector<std::string> requests = Scan();
      ASSERT_GE(requests.size(), 3u);
      // Pins the name request to index 2, which both replies below rely on; the size check before
      // it keeps the access in range.
      ASSERT_EQ(requests[2], "$01M");
      EXPECT_EQ(Reply(2, std::string("!01") + model.id), kResultOk) << model.name;
      // The counterpart of the check above: for Brask-01W "!01B01" is accepted and "!01X9"
      // refused, so a module that took any id would fail.
      EXPECT_EQ(Reply(2, "!01X9"), kResultMismatch) << model.name;
    }
  }
}

// Of the version only the middle number has to agree: 7.2.9 finds the library at 1.2.4, while
// 1.3.4 does not.
TEST_F(LibraryExportsTest, ModelNamesIgnoreLetterCaseAndVersionsTheirMiddleNumber) {
  EXPECT_TRUE(CreateThroughRegistry({"brask-08pw", kBraskF, {}}, "7.2.9"));
  EXPECT_FALSE(CreateThroughRegistry({"Brask-08PW", kBraskF, {}}, "1.3.4"));  // no library at x.3.x lists it
  // The version fits here, so the refusal comes from the name: the beginning of a model name is
  // not enough.
  EXPECT_FALSE(CreateThroughRegistry({"Brask-08P", kBraskF, {}}, "1.2.4"));
  EXPECT_TRUE(CreateThroughRegistry({"TOLM-01", kTolmF, {}}, "1.0.1"));
}

}  // namespace
}  // namespace velmora::modules::testing
