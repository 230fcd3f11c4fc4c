#pragma once

// The program's entries for a target that runs it inside another program
// (the desktop's native machine): the power-on of the engine's and the demo's
// statics, then the program's entry itself, which runs the engine's loop until
// the target unwinds it. The device gets both from its reset instead: .data,
// .bss and the constructors, then main().
void powerOnStatics();
int demoMain();
