// The window presentation on Windows: for now the native window alone.
#include "ui/gui.h"

namespace brindel::ui {

Status runGUI(Launcher& l) { return runGUIBasic(l); }

}  // namespace brindel::ui
