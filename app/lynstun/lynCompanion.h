// The files the lynstun program keeps apart from itself so that a run loads only what it uses:
// the window program and the HTTP module of the metrics page.
#pragma once

#include <string>

namespace lyn {

// Where the companion file aName is: beside the running program (the build folder) when it is
// there, else in the program's private folder of the installed tree (lib/lynstun).
std::string CompanionPath(const std::string& aName);

} // namespace lyn
