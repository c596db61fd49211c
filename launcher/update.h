#pragma once
// The content step: fetch and verify the signed manifest, load the local state, refuse
// rollbacks, bring the client folder in line with the manifest, save the state.
#include "launcher.h"

namespace brindel {

// Runs on the pipeline thread; uses up to 4 verification and 16 download workers.
Result<Manifest> Update(Launcher& l);

}  // namespace brindel
