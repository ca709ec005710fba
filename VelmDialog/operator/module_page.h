#pragma once
// The Module Info page: the remote I/O module libraries of "VADA\IoDll\" in
// the program directory, each with the version it reports, filled once.
#include "layout/controls/layout_controls.h"

namespace velmora {

class ModulePage : public LayoutPage {
 public:
  bool OnInitDialog() override;
  void Fill();
  const LayoutList& list() const { return list_; }

 private:
  LayoutList list_;
};

}  // namespace velmora
