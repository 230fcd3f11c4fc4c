// Marks the per-pixel loops; the modelled targets have no faster memory to
// put them in.
#pragma once

#define TARGET_HOT_CODE
