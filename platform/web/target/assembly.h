// The browser runs the portable loops: no assembly routines.
#pragma once
